#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "models/sql_connection.h"
#include "utils/result.h"

namespace stashly {

// The value stored under `key` (in its lowest-id row); nullopt when no row has the key, "" for a
// NULL value.
Result<std::optional<std::string>> StoredValue(Connection& conn, std::string_view key);

// Stores `value` under `key`: in the key's lowest-id row, or in a new row. Belongs inside
// Database::Write.
Result<void> StoreKeyValue(Connection& conn, std::string_view key, std::string_view value);

}  // namespace stashly
