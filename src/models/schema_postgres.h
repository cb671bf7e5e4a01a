#pragma once

#include "models/database.h"
#include "utils/result.h"

namespace stashly {

// MigrateSchema on PostgreSQL: creates the instant_ns function, then each table that is missing,
// each column that a table lacks (ADD COLUMN) and each index that does not exist by name. The
// tables have the records' columns, in PostgreSQL's types: the row key a bigint identity, integer
// columns bigint, text and time columns text in the "C" collation (so they sort and compare as
// SQLite's BINARY does), and boolean columns smallint (0 and 1, as SQLite stores them). A column
// whose type, NOT NULL or default differs is left as it is. All of it runs in one transaction
// under an advisory lock, so nodes that start together take turns. The table limiter_counts,
// which only PostgreSQL needs, is created with them.
Result<void> MigratePostgresSchema(Database& db);

}  // namespace stashly
