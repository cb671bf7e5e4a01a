#include "models/database.h"

#include <algorithm>
#include <random>
#include <stdexcept>

#include <fmt/format.h>
#include <sqlite3.h>
#include <time.h>

#include "models/postgres_connection.h"
#include "models/sql_dialect.h"
#include "models/sqlite_connection.h"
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

}  // namespace

Database::Database(std::string path, int reader_count)
    : path_(std::move(path)),
      dialect_(IsPostgresUrl(path_) ? SqlDialect::kPostgres : SqlDialect::kSqlite),
      reader_count_(reader_count < 1 ? 1 : reader_count) {}

Result<void> Database::Open() {
  try {
    std::unique_ptr<Connection> writer = openConnection();
    std::vector<std::unique_ptr<Connection>> readers;
    readers.reserve(static_cast<size_t>(reader_count_));
    for (int i = 0; i < reader_count_; ++i) readers.push_back(openConnection());

    // PostgreSQL groups the commits of concurrent transactions itself, and rows that writes
    // of several nodes update would deadlock transactions holding several writes each.
    std::vector<std::unique_ptr<Connection>> writers;
    if (dialect_ == SqlDialect::kPostgres) {
      for (int i = 0; i < kPostgresWriters; ++i) writers.push_back(openConnection());
    }

    std::unique_ptr<SqliteConnection> checkpointer;
    if (dialect_ == SqlDialect::kSqlite) {
      checkpointer = openSqlite();
      // The hook replaces SQLite's own checkpoint after commits on the writer.
      sqlite3_wal_hook(static_cast<SqliteConnection&>(*writer).sqlite().getHandle(),
                       &Database::onWalCommit, this);
    }

    std::scoped_lock lock(write_mu_, pool_mu_);
    writer_ = std::move(writer);
    readers_ = std::move(readers);
    idle_readers_.clear();
    for (const auto& reader : readers_) idle_readers_.push_back(reader.get());
    writers_ = std::move(writers);
    idle_writers_.clear();
    for (const auto& conn : writers_) idle_writers_.push_back(conn.get());
    if (checkpointer) {
      checkpointer_ = std::move(checkpointer);
      checkpoint_thread_ =
          std::jthread([this](const std::stop_token& stop) { checkpointLoop(stop); });
    }
  } catch (const SqlError& e) {
    return Error{e.what()};
  }
  std::lock_guard lock(queue_mu_);
  if (write_threads_.empty()) {
    const int threads = dialect_ == SqlDialect::kPostgres ? kPostgresWriters : 1;
    for (int i = 0; i < threads; ++i) write_threads_.emplace_back([this] { writeLoop(); });
  }
  writing_open_ = true;
  return {};
}

int Database::onWalCommit(void* self, sqlite3* handle, const char* schema, int pages) {
  if (pages < kCheckpointPages) return SQLITE_OK;
  if (pages >= kInlineCheckpointPages) {
    // No other write can add to the log meanwhile, so the checkpoint copies all of it and the
    // next write starts the log over. A failure shows in the next commit's page count.
    sqlite3_wal_checkpoint_v2(handle, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }
  auto& db = *static_cast<Database*>(self);
  {
    std::lock_guard lock(db.checkpoint_mu_);
    db.checkpoint_due_ = true;
  }
  db.checkpoint_wanted_.notify_one();
  return SQLITE_OK;
}

void Database::checkpointLoop(const std::stop_token& stop) {
  for (;;) {
    {
      std::unique_lock lock(checkpoint_mu_);
      if (!checkpoint_wanted_.wait(lock, stop, [this] { return checkpoint_due_; })) return;
      checkpoint_due_ = false;
    }
    // A failure is logged by the statement helper; the next commit asks again.
    static_cast<void>(QueryInt(*checkpointer_, "PRAGMA wal_checkpoint(PASSIVE)"));
  }
}

void Database::stopCheckpoints() {
  if (checkpoint_thread_.joinable()) {
    checkpoint_thread_.request_stop();
    checkpoint_thread_.join();
  }
  checkpointer_.reset();
}

Database::~Database() {
  stopWriting();
  stopCheckpoints();
}

Result<void> Database::Close() {
  stopWriting();
  stopCheckpoints();
  std::scoped_lock lock(write_mu_, pool_mu_);
  idle_readers_.clear();
  readers_.clear();
  idle_lock_conns_.clear();
  lock_conns_.clear();
  idle_writers_.clear();
  writers_.clear();  // a checkpoint cannot pass a reader that holds an old snapshot
  if (!writer_) return {};
  if (dialect_ != SqlDialect::kSqlite) {
    writer_.reset();
    return {};
  }
  // Columns: whether another connection kept the checkpoint from finishing, the log's frames and
  // the frames written back.
  const Result<int64_t> busy = QueryInt(*writer_, "PRAGMA wal_checkpoint(TRUNCATE)");
  writer_.reset();
  if (!busy) return busy.error();
  if (*busy != 0) return Error{"the write-ahead log is still in use by another connection"};
  return {};
}

std::unique_ptr<Connection> Database::openConnection() const {
  if (dialect_ == SqlDialect::kPostgres) return std::make_unique<PostgresConnection>(path_);
  return openSqlite();
}

std::unique_ptr<SqliteConnection> Database::openSqlite() const {
  auto conn = std::make_unique<SqliteConnection>(path_);
  // The busy timeout comes first so that switching to WAL waits for another process too.
  for (const std::string& pragma :
       {fmt::format("pragma BUSY_TIMEOUT({})", kBusyTimeoutMs),
        std::string("PRAGMA journal_mode=WAL"), std::string("PRAGMA synchronous=NORMAL")}) {
    const Result<int64_t> done = Exec(*conn, pragma);
    if (!done) throw SqlError(done.error().message);
  }
  return conn;
}

Connection& Database::acquireReader() {
  std::unique_lock lock(pool_mu_);
  if (readers_.empty()) throw std::logic_error("database used before Open");
  reader_freed_.wait(lock, [this] { return !idle_readers_.empty(); });
  Connection* conn = idle_readers_.back();
  idle_readers_.pop_back();
  return *conn;
}

void Database::releaseReader(Connection& conn) {
  {
    std::lock_guard lock(pool_mu_);
    idle_readers_.push_back(&conn);
  }
  reader_freed_.notify_one();
}

void Database::enqueue(WriteJob& job) {
  {
    std::lock_guard lock(queue_mu_);
    if (!writing_open_) throw std::logic_error("database used before Open");
    queued_.push_back(&job);
    // A writing thread gathering a group waits for it to fill, or for the pause to end.
    if (queued_.size() < gather_until_) return;
  }
  queue_filled_.notify_one();
}

void Database::writeLoop() {
  const bool grouped = dialect_ == SqlDialect::kSqlite;
  std::vector<WriteJob*> group;
  group.reserve(kMaxGroup);
  size_t last_taken = 0;
  std::unique_lock lock(queue_mu_);
  for (;;) {
    // A write that its caller writes alone (writeAlone) is waited for, so that the writes queued
    // meanwhile go together.
    if (queued_.empty() || writing_) {
      const auto idle_since = std::chrono::steady_clock::now();
      queue_filled_.wait(lock, [this] { return queued_.empty() ? stop_writing_ : !writing_; });
      // Writes arriving steadily, each waking this thread alone, would each pay a commit and a
      // wake-up: after a short idle spell, the writes arriving within a moment share the group.
      // The wait ends once the group is as large as the last one: a fixed pause left the
      // server threads idle once every request in flight waited for it. (No caller writes
      // alone meanwhile: the queue is not empty.)
      if (grouped && !queued_.empty() &&
          std::chrono::steady_clock::now() - idle_since < kSteadyIdle) {
        gather_until_ = std::max<size_t>(last_taken, 2);
        queue_filled_.wait_for(lock, kGatherPause,
                               [this] { return queued_.size() >= gather_until_ || stop_writing_; });
        gather_until_ = 0;
      }
    }
    if (queued_.empty()) return;
    const size_t taken = grouped ? std::min(queued_.size(), kMaxGroup) : 1;
    last_taken = taken;
    group.assign(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(taken));
    queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(taken));
    writing_ = grouped;
    lock.unlock();
    std::exception_ptr failure;
    try {
      if (grouped) {
        writeGroup(group);
      } else {
        writeOnOwnConnection(*group.front());
      }
    } catch (...) {
      failure = std::current_exception();
    }
    for (WriteJob* job : group) {
      if (failure) job->Fail(failure);
      job->Finish();
    }
    lock.lock();
    writing_ = false;
  }
}

bool Database::writeAlone(WriteJob& job) {
  {
    std::lock_guard lock(queue_mu_);
    if (!writing_open_ || writing_ || !queued_.empty()) return false;
    writing_ = true;
  }
  WriteJob* const one[] = {&job};
  try {
    writeGroup(one);
  } catch (...) {
    job.Fail(std::current_exception());
  }
  bool queued = false;
  {
    std::lock_guard lock(queue_mu_);
    writing_ = false;
    queued = !queued_.empty();
  }
  // Writes queued meanwhile wait for the writing thread, which may have found them already.
  if (queued) queue_filled_.notify_one();
  job.Finish();
  return true;
}

void Database::stopWriting() {
  {
    std::lock_guard lock(queue_mu_);
    writing_open_ = false;
    stop_writing_ = true;
  }
  queue_filled_.notify_all();
  for (std::thread& thread : write_threads_) thread.join();
  write_threads_.clear();
  std::lock_guard lock(queue_mu_);
  stop_writing_ = false;
}

namespace {

// Why the writes kept so far went: the error of the statement that ended the transaction.
Error TransactionLost(Connection& conn) { return Error{conn.LastError(), ErrorKind::kUnavailable}; }

}  // namespace

void Database::writeGroup(std::span<WriteJob* const> jobs) {
  std::lock_guard lock(write_mu_);
  writeTransactions(writer(), jobs);
}

void Database::writeOnOwnConnection(WriteJob& job) {
  Connection* conn = nullptr;
  {
    std::unique_lock lock(pool_mu_);
    if (writers_.empty()) throw std::logic_error("database used before Open");
    writer_freed_.wait(lock, [this] { return !idle_writers_.empty(); });
    conn = idle_writers_.back();
    idle_writers_.pop_back();
  }
  std::exception_ptr failure;
  WriteJob* const one[] = {&job};
  try {
    // A write that lost to a concurrent one (which changed the same row) runs again on a fresh
    // snapshot, after a random pause that grows with each loss, so that writes contending for
    // one row stop meeting; its result is the last run's.
    std::minstd_rand random;
    for (int run = 1;; ++run) {
      writeTransactions(*conn, one);
      if (!conn->LostToAnotherWrite() || run == kRunsOfAConflictingWrite) break;
      if (run == 1) random.seed(std::random_device()());
      const int64_t most = int64_t{100} << std::min(run, 7);  // microseconds
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, most)(random)));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  {
    std::lock_guard lock(pool_mu_);
    idle_writers_.push_back(conn);
  }
  writer_freed_.notify_one();
  if (failure) job.Fail(failure);
}

void Database::writeTransactions(Connection& conn, std::span<WriteJob* const> jobs) {
  // A write alone needs no savepoint: its transaction is its own.
  const bool alone = jobs.size() == 1;
  std::vector<WriteJob*> kept;
  kept.reserve(jobs.size());
  const auto lose_kept = [&kept](const Error& error) {
    for (WriteJob* job : kept) job->Lose(error);
    kept.clear();
  };
  size_t next = 0;
  while (next < jobs.size()) {
    if (Result<void> begun = db_internal::Begin(conn); !begun) {
      for (; next < jobs.size(); ++next) jobs[next]->Lose(begun.error());
      return;
    }
    bool lost = false;          // the transaction ended, or a savepoint statement failed
    bool failed_alone = false;  // the write at `next` failed by itself
    for (; next < jobs.size(); ++next) {
      WriteJob& job = *jobs[next];
      if (!alone && !Exec(conn, "SAVEPOINT `write`")) {
        lost = true;
        break;
      }
      bool keep = job.Run(conn);
      const Connection::TransactionState state = conn.Transaction();
      if (keep && state == Connection::TransactionState::kFailed) {
        // A statement failed and the write went on: its changes cannot be kept.
        job.Lose(TransactionLost(conn));
        keep = false;
      }
      failed_alone = !keep;
      if (state == Connection::TransactionState::kNone ||
          (alone && state == Connection::TransactionState::kFailed)) {
        lost = true;
        break;
      }
      if (!alone && !(keep ? Exec(conn, "RELEASE `write`")
                           : Exec(conn, "ROLLBACK TO `write`") && Exec(conn, "RELEASE `write`"))) {
        lost = true;
        break;
      }
      if (keep) kept.push_back(&job);
    }
    if (lost) {
      // Nothing of this transaction can be kept: its kept writes go, and the write at `next` with
      // them unless it failed by itself. The rest go in a new transaction.
      const Error error = TransactionLost(conn);
      db_internal::Rollback(conn);
      lose_kept(error);
      if (!failed_alone) jobs[next]->Lose(error);
      ++next;
      continue;
    }
    if (kept.empty()) {
      db_internal::Rollback(conn);
      continue;
    }
    if (Result<void> committed = db_internal::Commit(conn); !committed) {
      db_internal::Rollback(conn);
      lose_kept(committed.error());
      continue;
    }
    if (write_observer_) {
      const auto now = std::chrono::steady_clock::now();
      for (WriteJob* job : kept) write_observer_(now - job->start);
    }
    kept.clear();
  }
}

namespace {

constexpr std::string_view kTryLockSql = "SELECT pg_try_advisory_lock(hashtextextended(?, 0))";
constexpr std::string_view kLockSql = "SELECT pg_advisory_lock(hashtextextended(?, 0))";
constexpr std::string_view kUnlockSql = "SELECT pg_advisory_unlock(hashtextextended(?, 0))";

}  // namespace

Connection& Database::acquireLockConnection() {
  std::unique_lock lock(pool_mu_);
  lock_conn_freed_.wait(lock, [this] {
    return !idle_lock_conns_.empty() || lock_conns_.size() + opening_lock_conns_ < kLockConnections;
  });
  if (!idle_lock_conns_.empty()) {
    Connection* conn = idle_lock_conns_.back();
    idle_lock_conns_.pop_back();
    return *conn;
  }
  ++opening_lock_conns_;
  lock.unlock();
  std::unique_ptr<Connection> opened;
  try {
    opened = openConnection();
  } catch (...) {
    lock.lock();
    --opening_lock_conns_;
    lock_conn_freed_.notify_one();
    throw;
  }
  lock.lock();
  --opening_lock_conns_;
  Connection& conn = *opened;
  lock_conns_.push_back(std::move(opened));
  return conn;
}

void Database::releaseLockConnection(Connection& conn) {
  {
    std::lock_guard lock(pool_mu_);
    idle_lock_conns_.push_back(&conn);
  }
  lock_conn_freed_.notify_one();
}

Result<Database::NodeLock> Database::LockAcrossNodes(std::string_view key) {
  if (dialect_ != SqlDialect::kPostgres) return NodeLock(this, nullptr, std::string(key));
  Connection* conn = nullptr;
  try {
    conn = &acquireLockConnection();
  } catch (const SqlError& e) {
    return Error{e.what(), e.kind()};
  }
  if (const Result<int64_t> held = Exec(*conn, kLockSql, key); !held) {
    releaseLockConnection(*conn);
    return held.error();
  }
  return NodeLock(this, conn, std::string(key));
}

std::optional<Database::NodeLock> Database::TryLockAcrossNodes(std::string_view key) {
  if (dialect_ != SqlDialect::kPostgres) return NodeLock(this, nullptr, std::string(key));
  Connection* conn = nullptr;
  try {
    conn = &acquireLockConnection();
  } catch (const SqlError&) {
    return std::nullopt;
  }
  const Result<int64_t> taken = QueryInt(*conn, kTryLockSql, key);
  if (!taken || *taken == 0) {
    releaseLockConnection(*conn);
    return std::nullopt;
  }
  return NodeLock(this, conn, std::string(key));
}

Database::NodeLock::~NodeLock() {
  if (conn_ == nullptr) return;
  // The unlock fails only with the connection, whose session took its locks with it.
  static_cast<void>(Exec(*conn_, kUnlockSql, key_));
  db_->releaseLockConnection(*conn_);
}

Connection& Database::writer() {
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

std::string ShownSql(std::string_view sql) {
  // With its placeholders: bound values may be passwords, codes or download secrets.
  std::string shown(sql.substr(0, kMaxLoggedSql));
  if (sql.size() > kMaxLoggedSql) shown += "...";
  return shown;
}

Result<void> Begin(Connection& conn) {
  try {
    conn.BeginWrite();
  } catch (const SqlError& e) {
    Report("BEGIN", {}, 0, e.what());
    return Error{e.what(), e.kind()};
  }
  return {};
}

Result<void> Commit(Connection& conn) {
  const Result<int64_t> done = Exec(conn, "COMMIT");
  if (!done) return done.error();
  return {};
}

void Rollback(Connection& conn) {
  // Some errors end the transaction inside SQLite already; a second ROLLBACK would only fail.
  if (conn.Transaction() == Connection::TransactionState::kNone) return;
  (void)Exec(conn, "ROLLBACK");
}

SqlValue ToSqlValue(const ZonedTime& v, std::string& owned) {
  owned = FormatDbTime(v);
  return std::string_view(owned);
}

void ReadField(const Row& row, int column, uint64_t& out) {
  out = static_cast<uint64_t>(row.Int(column));
}

void ReadField(const Row& row, int column, int64_t& out) { out = row.Int(column); }

void ReadField(const Row& row, int column, bool& out) {
  if (row.IsText(column)) {
    // Written as text by other tools: the spellings of true that they use.
    const std::string text = row.Text(column);
    out = text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" ||
          text == "True";
    return;
  }
  out = row.Int(column) != 0;
}

void ReadField(const Row& row, int column, std::string& out) { out = row.Text(column); }

void ReadField(const Row& row, int column, std::optional<ZonedTime>& out) {
  if (row.IsNull(column)) {
    out.reset();
    return;
  }
  const std::string text = row.Text(column);
  out = ParseDbTime(text);
  if (!out) {
    throw SqlError(
        fmt::format("column {}: \"{}\" is not a time", row.Name(column), text.substr(0, 64)));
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
