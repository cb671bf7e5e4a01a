#pragma once

#include "models/database.h"
#include "utils/result.h"

namespace stashly {

// Brings the tables of FileCodes, UploadChunk and KeyValue, in that order, up to the records'
// definitions; run once at start-up before anything else uses `db`.
//
// A missing table is created, then its indexes. In an existing table each column of the
// definition, in order, is added when missing (ALTER TABLE ... ADD COLUMN); when one differs in
// declared type (compared ignoring case), NOT NULL or default, the table is rebuilt to the
// definition: a new table receives every row, the old one is dropped and the new one renamed.
// Columns that the definition lacks survive a rebuild unchanged, and so do the table's other
// indexes and its AUTOINCREMENT counter. Finally each index of the definition that does not
// exist by name is created. Each table is brought up to date in one transaction. The first
// failing statement stops the work; its SQLite error text is returned.
Result<void> MigrateSchema(Database& db);

}  // namespace stashly
