#include "models/database.h"

#include <stdexcept>

#include <fmt/format.h>
#include <sqlite3.h>
#include <time.h>

#include "utils/log.h"

namespace stashly {
namespace {

constexpr auto kSlowStatement = std::chrono::milliseconds(200);
constexpr size_t kMaxLoggedSql = 2048;  // shared texts can be large; a log line stays readable

// "2024/05/01 09:03:07" in local time, the stamp of the database's log lines.
std::string LocalStamp() {
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char out[32];
  const size_t n = strftime(out, sizeof out, "%Y/%m/%d %H:%M:%S", &local);
  return std::string(out, n);
}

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

}  // namespace

Database::Database(std::string path, int reader_count)
    : path_(std::move(path)), reader_count_(reader_count < 1 ? 1 : reader_count) {}

Result<void> Database::Open() {
  try {
    std::unique_ptr<SQLite::Database> writer = openConnection();
    std::vector<std::unique_ptr<SQLite::Database>> readers;
    readers.reserve(static_cast<size_t>(reader_count_));
    for (int i = 0; i < reader_count_; ++i) readers.push_back(openConnection());

    std::scoped_lock lock(write_mu_, pool_mu_);
    writer_ = std::move(writer);
    readers_ = std::move(readers);
    idle_readers_.clear();
    for (const auto& reader : readers_) idle_readers_.push_back(reader.get());
  } catch (const SQLite::Exception& e) {
    return Error{e.what()};
  }
  return {};
}

Result<void> Database::Close() {
  std::scoped_lock lock(write_mu_, pool_mu_);
  idle_readers_.clear();
  readers_.clear();  // a checkpoint cannot pass a reader that holds an old snapshot
  if (!writer_) return {};
  // Columns: whether another connection kept the checkpoint from finishing, the log's frames and
  // the frames written back.
  const Result<int64_t> busy = QueryInt(*writer_, "PRAGMA wal_checkpoint(TRUNCATE)");
  writer_.reset();
  if (!busy) return busy.error();
  if (*busy != 0) return Error{"the write-ahead log is still in use by another connection"};
  return {};
}

std::unique_ptr<SQLite::Database> Database::openConnection() const {
  auto conn =
      std::make_unique<SQLite::Database>(path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE |
                                                    SQLite::OPEN_URI | SQLite::OPEN_FULLMUTEX);
  sqlite3_extended_result_codes(conn->getHandle(), 1);
  if (sqlite3_create_function_v2(conn->getHandle(), kInstantFunction.data(), 1,
                                 SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                 InstantNsFunction, nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw SQLite::Exception(conn->getHandle(), sqlite3_errcode(conn->getHandle()));
  }
  // The busy timeout comes first so that switching to WAL waits for another process too.
  for (const std::string& pragma :
       {fmt::format("pragma BUSY_TIMEOUT({})", kBusyTimeoutMs),
        std::string("PRAGMA journal_mode=WAL"), std::string("PRAGMA synchronous=NORMAL")}) {
    const Result<int64_t> done = Exec(*conn, pragma);
    if (!done) throw SQLite::Exception(done.error().message);
  }
  return conn;
}

SQLite::Database& Database::acquireReader() {
  std::unique_lock lock(pool_mu_);
  if (readers_.empty()) throw std::logic_error("database used before Open");
  reader_freed_.wait(lock, [this] { return !idle_readers_.empty(); });
  SQLite::Database* conn = idle_readers_.back();
  idle_readers_.pop_back();
  return *conn;
}

void Database::releaseReader(SQLite::Database& conn) {
  {
    std::lock_guard lock(pool_mu_);
    idle_readers_.push_back(&conn);
  }
  reader_freed_.notify_one();
}

SQLite::Database& Database::writer() {
  if (!writer_) throw std::logic_error("database used before Open");
  return *writer_;
}

namespace db_internal {

bool IsSlow(Clock::duration elapsed) { return elapsed > kSlowStatement; }

void Report(std::string_view sql, Clock::duration elapsed, int64_t rows, std::string_view error) {
  const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  const std::string what =
      error.empty() ? fmt::format("SLOW SQL >= {}ms", kSlowStatement.count()) : std::string(error);
  const log::Level level = error.empty()              ? log::Level::kWarn
                           : error == kRecordNotFound ? log::Level::kInfo
                                                      : log::Level::kError;
  if (sql.empty()) {  // a failure met outside the statement helpers: only its message is known
    log::Sql(fmt::format("{} {}", LocalStamp(), what), level);
    return;
  }
  log::Sql(fmt::format("{} {} [{:.3f}ms] [rows:{}] {}", LocalStamp(), what, ms, rows, sql), level);
}

std::string ShownSql(const SQLite::Statement& stmt) {
  // With its placeholders: bound values may be passwords, codes or download secrets.
  std::string shown = stmt.getQuery();
  if (shown.size() > kMaxLoggedSql) {
    shown.resize(kMaxLoggedSql);
    shown += "...";
  }
  return shown;
}

Result<void> Begin(SQLite::Database& conn) {
  const Result<int64_t> done = Exec(conn, "BEGIN IMMEDIATE");
  if (!done) return done.error();
  return {};
}

Result<void> Commit(SQLite::Database& conn) {
  const Result<int64_t> done = Exec(conn, "COMMIT");
  if (!done) return done.error();
  return {};
}

void Rollback(SQLite::Database& conn) {
  // Some errors end the transaction inside SQLite already; a second ROLLBACK would only fail.
  if (sqlite3_get_autocommit(conn.getHandle()) != 0) return;
  (void)Exec(conn, "ROLLBACK");
}

void BindValue(SQLite::Statement& s, int i, const ZonedTime& v) { s.bind(i, FormatDbTime(v)); }

void ReadField(const SQLite::Column& c, uint64_t& out) {
  out = static_cast<uint64_t>(c.getInt64());
}

void ReadField(const SQLite::Column& c, int64_t& out) { out = c.getInt64(); }

void ReadField(const SQLite::Column& c, bool& out) {
  if (c.isText()) {
    // Written as text by other tools: the spellings of true that they use.
    const std::string text = c.getString();
    out = text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" ||
          text == "True";
    return;
  }
  out = c.getInt64() != 0;
}

void ReadField(const SQLite::Column& c, std::string& out) {
  out = c.isNull() ? std::string() : c.getString();
}

void ReadField(const SQLite::Column& c, std::optional<ZonedTime>& out) {
  if (c.isNull()) {
    out.reset();
    return;
  }
  const std::string text = c.getString();
  out = ParseDbTime(text);
  if (!out) {
    throw SQLite::Exception(
        fmt::format("column {}: \"{}\" is not a time", c.getName(), text.substr(0, 64)));
  }
}

std::string ColumnList(std::span<const ColumnDef> columns, bool (*keep)(const ColumnDef&)) {
  std::string out;
  for (const ColumnDef& c : columns) {
    if (!keep(c)) continue;
    if (!out.empty()) out += ',';
    out += '`';
    out += c.name;
    out += '`';
  }
  return out;
}

bool AnyColumn(const ColumnDef&) { return true; }
bool WritableOnInsert(const ColumnDef& c) { return !c.primary_key; }
bool WritableOnSave(const ColumnDef& c) { return !c.primary_key && c.name != "created_at"; }

}  // namespace db_internal
}  // namespace stashly
