/*
 * Reads and writes named values, both functions picking the lowest id so that duplicate keys
 * resolve to the same row.
 */
#include "models/key_values.h"

#include "models/database.h"
#include "models/db_time.h"

namespace stashly {

Result<std::optional<std::string>> StoredValue(Connection& conn, std::string_view key) {
  Result<std::string> stored = QueryOne(
      conn, "SELECT `value` FROM `keyvalue` WHERE `key` = ? ORDER BY `id` LIMIT 1",
      [](const Row& row) { return row.Text(0); }, key);
  if (stored) return std::optional<std::string>(std::move(*stored));
  // A missing row is an answer, not a failure; other errors go to the caller.
  if (stored.error().kind == ErrorKind::kNotFound) return std::optional<std::string>();
  return stored.error();
}

Result<void> StoreKeyValue(Connection& conn, std::string_view key, std::string_view value) {
  // Lookup and write are two statements, so without a surrounding transaction another writer could
  // insert the key between them. An update leaves created_at alone.
  const Result<int64_t> id =
      QueryInt(conn, "SELECT `id` FROM `keyvalue` WHERE `key` = ? ORDER BY `id` LIMIT 1", key);
  Result<int64_t> done =
      id ? Exec(conn, "UPDATE `keyvalue` SET `value` = ? WHERE `id` = ?", value, *id)
      : id.error().kind == ErrorKind::kNotFound
          ? Exec(conn, "INSERT INTO `keyvalue` (`key`, `value`, `created_at`) VALUES (?, ?, ?)",
                 key, value, NowLocal())
          : Result<int64_t>(id.error());
  if (!done) return done.error();
  return {};
}

}  // namespace stashly
