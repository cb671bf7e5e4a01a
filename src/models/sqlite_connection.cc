#include "models/sqlite_connection.h"

#include <optional>
#include <string>

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include "models/db_time.h"

namespace stashly {
namespace {

// instant_ns(text): the instant a stored time denotes, in nanoseconds since the Unix epoch, or
// NULL for NULL and for text that ParseDbTime rejects.
void InstantNsFunction(sqlite3_context* context, int, sqlite3_value** args) {
  if (sqlite3_value_type(args[0]) != SQLITE_TEXT) {
    sqlite3_result_null(context);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
  const int length = sqlite3_value_bytes(args[0]);
  const std::optional<ZonedTime> time =
      ParseDbTime(std::string_view(text, static_cast<size_t>(length)));
  if (!time) {
    sqlite3_result_null(context);
    return;
  }
  sqlite3_result_int64(context, time->instant.time_since_epoch().count());
}

SqlError ToSqlError(const SQLite::Exception& e) {
  const bool unique = e.getExtendedErrorCode() == SQLITE_CONSTRAINT_UNIQUE ||
                      e.getExtendedErrorCode() == SQLITE_CONSTRAINT_PRIMARYKEY;
  return SqlError(e.what(), ErrorKind::kUnavailable, unique);
}

class SqliteRow final : public Row {
 public:
  explicit SqliteRow(sqlite3_stmt* stmt) : stmt_(stmt) {}

  int Size() const override { return sqlite3_column_count(stmt_); }
  std::string Name(int column) const override {
    const char* name = sqlite3_column_name(stmt_, column);
    return name != nullptr ? name : "";
  }
  bool IsNull(int column) const override {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
  }
  bool IsText(int column) const override {
    return sqlite3_column_type(stmt_, column) == SQLITE_TEXT;
  }
  int64_t Int(int column) const override { return sqlite3_column_int64(stmt_, column); }
  std::string Text(int column) const override {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (text == nullptr) return {};
    return std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
  }

 private:
  sqlite3_stmt* stmt_;
};

// Resets a kept statement and clears its bindings (they borrow the caller's text, and may be
// secrets) on every way out.
struct ResetOnExit {
  sqlite3_stmt* stmt;
  ~ResetOnExit() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

}  // namespace

namespace {

// SQLite counts its memory in use under one process-wide mutex at every allocation, which the
// threads of all connections then contend for; nothing here reads the count. The setting can
// only change before SQLite's first use in the process (later it is refused, harmlessly), which
// in the program is the database's first connection. Answers `path`.
const std::string& WithMemoryCountOff(const std::string& path) {
  [[maybe_unused]] static const int configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  return path;
}

}  // namespace

SqliteConnection::SqliteConnection(const std::string& path, int flags) try
    : db_(WithMemoryCountOff(path), flags) {
  sqlite3_extended_result_codes(db_.getHandle(), 1);
  if (sqlite3_create_function_v2(db_.getHandle(), "instant_ns", 1,
                                 SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                 InstantNsFunction, nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw SqlError(sqlite3_errmsg(db_.getHandle()));
  }
} catch (const SQLite::Exception& e) {
  throw ToSqlError(e);
}

sqlite3_stmt* SqliteConnection::prepared(std::string_view sql) {
  if (const auto kept = statements_.find(sql); kept != statements_.end()) return kept->second.get();
  if (statements_.size() >= kMaxStatements) statements_.clear();
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_.getHandle(), sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) throw SQLite::Exception(db_.getHandle(), rc);
  if (stmt == nullptr) throw SQLite::Exception("the statement is empty");
  std::unique_ptr<sqlite3_stmt, Finalize> owned(stmt);
  return statements_.emplace(std::string(sql), std::move(owned)).first->second.get();
}

void SqliteConnection::run(std::string_view sql, std::span<const SqlValue> params, RowReader read) {
  try {
    sqlite3_stmt* stmt = prepared(sql);
    const ResetOnExit reset{stmt};
    int index = 1;
    for (const SqlValue& param : params) {
      int rc = SQLITE_OK;
      if (const auto* i = std::get_if<int64_t>(&param)) {
        rc = sqlite3_bind_int64(stmt, index, *i);
      } else if (const auto* text = std::get_if<std::string_view>(&param)) {
        rc = sqlite3_bind_text64(stmt, index, text->data(), text->size(), SQLITE_STATIC,
                                 SQLITE_UTF8);
      } else if (const auto* d = std::get_if<double>(&param)) {
        rc = sqlite3_bind_double(stmt, index, *d);
      } else {
        rc = sqlite3_bind_null(stmt, index);
      }
      if (rc != SQLITE_OK) throw SQLite::Exception(db_.getHandle(), rc);
      ++index;
    }
    const SqliteRow row(stmt);
    for (;;) {
      const int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) throw SQLite::Exception(db_.getHandle(), rc);
      if (read) read(row);
    }
  } catch (const SQLite::Exception& e) {
    throw ToSqlError(e);
  }
}

int64_t SqliteConnection::Execute(std::string_view sql, std::span<const SqlValue> params,
                                  RowReader read) {
  run(sql, params, read);
  return sqlite3_changes64(db_.getHandle());
}

int64_t SqliteConnection::Insert(std::string_view sql, std::span<const SqlValue> params) {
  run(sql, params, {});
  return sqlite3_last_insert_rowid(db_.getHandle());
}

// SQLite has no failed state: a failing statement either leaves the transaction usable or ends
// it.
Connection::TransactionState SqliteConnection::Transaction() {
  return sqlite3_get_autocommit(db_.getHandle()) == 0 ? TransactionState::kOpen
                                                      : TransactionState::kNone;
}

std::string SqliteConnection::LastError() { return sqlite3_errmsg(db_.getHandle()); }

void SqliteConnection::BeginWrite() { run("BEGIN IMMEDIATE", {}, {}); }

}  // namespace stashly
