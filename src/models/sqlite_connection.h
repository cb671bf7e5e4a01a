#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

#include "models/sql_connection.h"
#include "utils/text.h"

namespace stashly {

// A connection to an SQLite file, by default opened read-write, create, URI names and without
// SQLite's own per-connection mutex: like its kept statements, a connection is for one thread at
// a time (Database hands each to one thread at a time). Always with extended result codes and the
// instant_ns function. The caller sets the pragmas.
class SqliteConnection final : public Connection {
 public:
  // Throws SqlError when the file cannot be opened. `flags` are SQLITE_OPEN_* flags.
  explicit SqliteConnection(const std::string& path, int flags = kReadWriteCreate);

  static constexpr int kReadWriteCreate =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

  SqlDialect Dialect() const override { return SqlDialect::kSqlite; }
  int64_t Execute(std::string_view sql, std::span<const SqlValue> params, RowReader read) override;
  int64_t Insert(std::string_view sql, std::span<const SqlValue> params) override;
  TransactionState Transaction() override;
  std::string LastError() override;
  void BeginWrite() override;

  // The SQLite handle, for what only SQLite has (hooks, checkpoints, backups).
  SQLite::Database& sqlite() { return db_; }

  // The most statements kept; past it, the kept ones are dropped and kept anew.
  static constexpr size_t kMaxStatements = 256;

 private:
  // The statement of `sql`, prepared on first use, reset and without bindings.
  sqlite3_stmt* prepared(std::string_view sql);
  // Prepares, binds and steps `sql` to its end, calling `read` on each row.
  void run(std::string_view sql, std::span<const SqlValue> params, RowReader read);

  SQLite::Database db_;  // declared first, so it closes after the statements are finalized
  struct Finalize {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
  };
  std::unordered_map<std::string, std::unique_ptr<sqlite3_stmt, Finalize>, TextHash,
                     std::equal_to<>>
      statements_;
};

}  // namespace stashly
