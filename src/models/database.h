#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "models/column_def.h"
#include "models/db_time.h"
#include "models/sql_connection.h"
#include "utils/completion.h"
#include "utils/result.h"

struct sqlite3;

namespace stashly {

class SqliteConnection;

// The error text of a lookup that finds no row.
inline constexpr std::string_view kRecordNotFound = "record not found";

// An SQL function on every connection: instant_ns(t) is the instant that the stored time text t
// denotes, in nanoseconds since the Unix epoch (NULL for NULL or unreadable text). Stored times
// carry the offset they were written with, and texts of different offsets (or of one zone
// across a daylight-saving change) do not sort as times do; compare instant_ns(column) with
// InstantNs(moment) instead.
inline constexpr std::string_view kInstantFunction = "instant_ns";

// How long a connection waits for a lock that another process holds on the database file.
inline constexpr int kBusyTimeoutMs = 5000;

// `instant` as instant_ns gives it.
inline int64_t InstantNs(Instant instant) { return instant.time_since_epoch().count(); }

// The one handle on the database file, shared by every thread. Thread-safe.
//
// Writes go through a single connection, on a thread of the database's own, and commit in groups:
// the thread runs every write waiting when it is free (at most kMaxGroup) in one BEGIN IMMEDIATE
// transaction, each inside its own savepoint, and commits them together; the writes that arrive
// meanwhile wait and form the next group. So a commit's cost is shared by as many writes as
// queued behind the previous one, writers of this process never sleep in SQLite's busy handler,
// and each write still keeps or loses its own changes alone. A caller either waits for its write
// (Write) or is called back when it is done (WriteThen), which lets a server thread serve other
// requests meanwhile. Reads use a small pool of further connections and need no transaction; with
// WAL they never wait for the writer. Every connection is opened read-write, create, URI names,
// without SQLite's own mutex (each is used by one thread at a time), with extended result codes,
// WAL, synchronous NORMAL and a busy timeout of 5000 ms (which only matters when another process
// writes to the file).
class Database {
 public:
  // `path` is the database file, such as "./data/parcelhaven.db" (its directory must exist), or
  // a PostgreSQL database's URL ("postgresql://..."), whose server then takes the place of the
  // file: each write runs in a READ COMMITTED transaction of its own, on one of
  // kPostgresWriters connections (the server groups concurrent commits itself), and there is no
  // log to checkpoint.
  explicit Database(std::string path, int reader_count = 4);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens every connection. Call once, before any Read or Write. The error is SQLite's message.
  Result<void> Open();

  // Ends the use of the file: closes the readers, folds the write-ahead log back into the
  // database (wal_checkpoint(TRUNCATE)) and closes the writer, after which the log file is gone
  // unless another process still has the database open. Call once no Read or Write runs and none
  // will. The error says why the checkpoint did not complete (another process reading, say); the
  // connections are closed all the same.
  Result<void> Close();

  // Called after each committed write transaction with how long it took, waiting for the writer
  // included. Set before other threads use the database.
  void SetWriteObserver(std::function<void(std::chrono::steady_clock::duration)> observer) {
    write_observer_ = std::move(observer);
  }

  // The SQLite file, or the PostgreSQL database's URL.
  const std::string& path() const { return path_; }
  SqlDialect dialect() const { return dialect_; }

  // Runs `f(Connection&)` on a reader connection and returns what it returns. When `f`
  // returns a Result, a SqlError escaping it becomes that Result's error. Waits while
  // every reader is in use, so `f` must not call Read itself.
  template <class F>
  std::invoke_result_t<F&, Connection&> Read(F&& f);

  // Runs `f(Connection&)` in a write transaction on the writer connection, possibly beside
  // other writes of a group, and returns once its changes are committed (or lost). `f` returns a
  // Result: a value keeps its changes, an error rolls them back and is returned. A
  // SqlError escaping `f` rolls back its changes and becomes the error; any other
  // exception rolls them back and propagates. A failed BEGIN or COMMIT is returned as the error.
  // Writes behave as if serialized: on SQLite they are (`f` sees every change of the writes
  // before it and none of the writes after it); on PostgreSQL `f` sees one snapshot, and runs
  // again on a fresh one when a concurrent write (of this node or another) changed a row it
  // changed, so `f` must be safe to run more than once. Calling Write from inside `f` deadlocks.
  // `f` runs on the calling thread when no other write is queued or being written, and otherwise
  // on the database's writing thread while the calling thread waits.
  template <class F>
  std::invoke_result_t<F&, Connection&> Write(F&& f);

  // As Write, but returns at once: `done(thrown, result)` is called once the write's transaction
  // committed or was lost, with what Write would have returned, or with the exception that `f`
  // threw (other than SqlError) and an error. `f` is kept until then. `done` runs on a writing
  // thread of the database's own, so it must return quickly and must not call Write.
  template <class F>
  void WriteThen(F f, Completion<std::invoke_result_t<F&, Connection&>> done);

  // A lock that every node sharing the database sees: on PostgreSQL a session advisory lock,
  // keyed by a hash of its key, held on a connection of its own (so a node that dies lets go of
  // it with its session); on SQLite, which one process serves, it holds nothing. Released when
  // destroyed. Movable.
  class NodeLock {
   public:
    NodeLock(NodeLock&& other) noexcept
        : db_(std::exchange(other.db_, nullptr)),
          conn_(std::exchange(other.conn_, nullptr)),
          key_(std::move(other.key_)) {}
    NodeLock& operator=(NodeLock&&) = delete;
    NodeLock(const NodeLock&) = delete;
    NodeLock& operator=(const NodeLock&) = delete;
    ~NodeLock();

   private:
    friend class Database;
    NodeLock(Database* db, Connection* conn, std::string key)
        : db_(db), conn_(conn), key_(std::move(key)) {}

    Database* db_ = nullptr;
    Connection* conn_ = nullptr;  // null on SQLite
    std::string key_;
  };

  // Waits until this node holds the lock of `key` among all nodes. Call it after taking the
  // process's own lock of the key, if any, so that threads of one node do not each hold a lock
  // connection while they wait. The error says why the database could not be asked.
  Result<NodeLock> LockAcrossNodes(std::string_view key);
  // Takes the lock of `key` when no node holds it; nullopt when one does or the database cannot
  // be asked.
  std::optional<NodeLock> TryLockAcrossNodes(std::string_view key);

  // On PostgreSQL, the connections that writes run on at once, and how often a write that lost
  // to a concurrent one is run in all before its failure stands.
  static constexpr int kPostgresWriters = 8;
  static constexpr int kRunsOfAConflictingWrite = 50;
  // The most connections that hold locks across nodes at once; further lockers wait.
  static constexpr size_t kLockConnections = 16;

  // The most writes committed together.
  static constexpr size_t kMaxGroup = 64;
  // On SQLite, a writing thread woken after being idle for less than kSteadyIdle (so writes come
  // steadily) lets more writes join its group: it waits until as many are queued as its last
  // group took (at least two), for kGatherPause at most. A write alone, after a quiet spell, is
  // written at once.
  static constexpr std::chrono::microseconds kSteadyIdle{1000};
  static constexpr std::chrono::microseconds kGatherPause{100};
  // Log pages that call for a checkpoint on the checkpoint thread, and in the commit itself.
  static constexpr int kCheckpointPages = 1000;
  static constexpr int kInlineCheckpointPages = 8000;

 private:
  // A write waiting for its group, as the group's writer sees it.
  class WriteJob {
   public:
    // Runs the write inside the open transaction; answers whether its changes are kept.
    virtual bool Run(Connection& conn) = 0;
    // The group's transaction was lost: the kept changes are gone, and `error` says why.
    virtual void Lose(const Error& error) = 0;
    // Writing the group failed unexpectedly: the write ends with `failure` thrown.
    virtual void Fail(std::exception_ptr failure) = 0;
    // The write is over: hands its outcome on. The job may be gone once this returns.
    virtual void Finish() = 0;

    std::chrono::steady_clock::time_point start;

   protected:
    ~WriteJob() = default;
  };
  template <class R, class F>
  class Job;
  template <class R, class F>
  class WaitedJob;
  template <class R, class F>
  class CalledBackJob;

  // Queues `job` for the writing threads. Throws std::logic_error when the database is not open.
  void enqueue(WriteJob& job);
  // A writing thread: writes what is queued, group by group, until asked to stop and the queue
  // is empty.
  void writeLoop();
  void stopWriting();
  // On SQLite, writes `job` on the calling thread when no group is queued or being written (a
  // write alone then costs no hand-over to the writing thread); false, doing nothing, otherwise.
  bool writeAlone(WriteJob& job);
  // Runs `jobs` in one transaction on the writer connection.
  void writeGroup(std::span<WriteJob* const> jobs);
  // Runs `job` alone, in a transaction of its own on an idle connection of writers_.
  void writeOnOwnConnection(WriteJob& job);
  // Runs `jobs` on `conn` in as few transactions as their failures allow.
  void writeTransactions(Connection& conn, std::span<WriteJob* const> jobs);

  // A connection for a lock across nodes, opened on first need; waits while kLockConnections
  // are in use. Throws SqlError.
  Connection& acquireLockConnection();
  void releaseLockConnection(Connection& conn);
  std::unique_ptr<Connection> openConnection() const;    // throws SqlError
  std::unique_ptr<SqliteConnection> openSqlite() const;  // throws SqlError
  Connection& acquireReader();
  void releaseReader(Connection& conn);
  Connection& writer();

  const std::string path_;
  const SqlDialect dialect_;
  const int reader_count_;
  std::mutex write_mu_;  // held for the whole of one write transaction
  std::mutex queue_mu_;
  std::condition_variable queue_filled_;
  std::vector<WriteJob*> queued_;  // guarded by queue_mu_
  bool writing_open_ = false;      // whether writes are taken; guarded by queue_mu_
  bool stop_writing_ = false;  // whether the writing threads end once idle; guarded by queue_mu_
  // Whether a group is being written (on SQLite); guarded by queue_mu_.
  bool writing_ = false;
  // While a writing thread gathers a group, the queue's length at which it goes on; guarded by
  // queue_mu_.
  size_t gather_until_ = 0;
  // Write the queued writes: one on SQLite, whose writes are serialized anyway, and
  // kPostgresWriters on PostgreSQL. Started by Open, stopped by Close or the destructor.
  std::vector<std::thread> write_threads_;
  std::function<void(std::chrono::steady_clock::duration)> write_observer_;  // set before use
  std::unique_ptr<Connection> writer_;                // set by Open; used under write_mu_
  std::vector<std::unique_ptr<Connection>> readers_;  // set by Open
  std::mutex pool_mu_;
  std::condition_variable reader_freed_;
  std::vector<Connection*> idle_readers_;  // guarded by pool_mu_
  // On PostgreSQL, the connections that writes run on, each in a transaction of its own; guarded
  // by pool_mu_.
  std::vector<std::unique_ptr<Connection>> writers_;
  std::vector<Connection*> idle_writers_;
  std::condition_variable writer_freed_;
  // Connections of locks across nodes: every one opened, the idle ones, and how many are being
  // opened; guarded by pool_mu_.
  std::vector<std::unique_ptr<Connection>> lock_conns_;
  std::vector<Connection*> idle_lock_conns_;
  size_t opening_lock_conns_ = 0;
  std::condition_variable lock_conn_freed_;

  // The write-ahead log is folded back into the database file on a thread of its own, so that no
  // write waits for it: after a commit leaves kCheckpointPages pages or more in the log, the
  // thread copies them back (a passive checkpoint, which neither readers nor the writer wait
  // for). Started by Open, stopped by Close or the destructor. The log starts over only when a
  // write begins after a checkpoint copied all of it, which a steady stream of writes can keep
  // from happening; so past kInlineCheckpointPages (a big transaction, or such a stream) the
  // writer checkpoints at once, as SQLite itself would, and the log stays bounded.
  static int onWalCommit(void* self, sqlite3* handle, const char* schema, int pages);
  void checkpointLoop(const std::stop_token& stop);
  void stopCheckpoints();
  std::mutex checkpoint_mu_;
  std::condition_variable_any checkpoint_wanted_;
  bool checkpoint_due_ = false;                     // guarded by checkpoint_mu_
  std::unique_ptr<SqliteConnection> checkpointer_;  // used on checkpoint_thread_ only
  std::jthread checkpoint_thread_;                  // declared last, so it stops first
};

// Statement helpers. Each runs `sql` on `conn` with `args` bound to its "?" parameters in order
// and turns a SqlError into an Error of its kind with the engine's message. A statement that
// fails (a lookup that finds no row included) or takes longer than 200 ms is logged with
// log::Sql, with its placeholders, never its values.
//
// Bindable arguments: integers, bool (as 0 or 1), double, text (std::string, std::string_view,
// const char*), ZonedTime (in the stored text form; compare stored times with instant_ns),
// std::nullopt (NULL) and std::optional of these (NULL when empty).

// Runs a statement that returns no rows; answers the number of rows it changed.
template <class... Args>
Result<int64_t> Exec(Connection& conn, std::string_view sql, const Args&... args);

// The first row, mapped by `map(const Row&)`; kRecordNotFound when there is none.
template <class Mapper, class... Args>
auto QueryOne(Connection& conn, std::string_view sql, Mapper&& map, const Args&... args)
    -> Result<std::invoke_result_t<Mapper&, const Row&>>;

// Every row, mapped by `map(const Row&)`, in the order the engine returns them.
template <class Mapper, class... Args>
auto QueryAll(Connection& conn, std::string_view sql, Mapper&& map, const Args&... args)
    -> Result<std::vector<std::invoke_result_t<Mapper&, const Row&>>>;

// The first column of the first row as an integer (NULL reads as 0), such as a count or a sum;
// kRecordNotFound when there is no row.
template <class... Args>
Result<int64_t> QueryInt(Connection& conn, std::string_view sql, const Args&... args);

// Record helpers for FileCodes, UploadChunk and KeyValue (any struct with TableName, kColumns
// and Fields). Rows are selected with the record's own column list, so columns that the record
// does not know are ignored. Reading a time column fails on text that ParseDbTime rejects. The
// writing helpers belong inside Database::Write.

// The record with the lowest id that matches `where` (such as "code = ?").
template <class T, class... Args>
Result<T> First(Connection& conn, std::string_view where, const Args&... args);

// The records selected by `clause`, which follows "SELECT <columns> FROM <table> ": a WHERE,
// ORDER BY, LIMIT ... or nothing for every row.
template <class T, class... Args>
Result<std::vector<T>> Find(Connection& conn, std::string_view clause, const Args&... args);

// The number of rows selected by `clause` (as for Find).
template <class T, class... Args>
Result<int64_t> Count(Connection& conn, std::string_view clause, const Args&... args);

// Inserts `record`, with CreatedAt set to NowLocal() when it has none, and answers it as
// stored: with its new ID and CreatedAt. An ID other than 0 is inserted as given.
template <class T>
Result<T> Insert(Connection& conn, T record);

// Writes every column of the row with the record's ID except `id` and `created_at` (a creation
// time never changes). Answers the number of rows changed: 0 when no row has that ID.
template <class T>
Result<int64_t> Save(Connection& conn, const T& record);

// Deletes the rows that match `where` (such as "id = ?"); answers how many went.
template <class T, class... Args>
Result<int64_t> Delete(Connection& conn, std::string_view where, const Args&... args);

// Reads columns 0, 1, ... of the current row into a record's fields. Throws SqlError on a time
// column that does not read as a time.
template <class T>
T ReadRecord(const Row& row);

// The record's columns as Find selects them ("`id`,`code`,..."), for a query that selects
// something more after them and reads the record with ReadRecord.
template <class T>
const std::string& RecordColumns();

namespace db_internal {

using Clock = std::chrono::steady_clock;

template <class T>
inline constexpr bool kIsResult = false;
template <class T>
inline constexpr bool kIsResult<Result<T>> = true;

// Writes the log line of a statement that failed (`error` not empty) or was slow; with an empty
// `sql`, only the error.
void Report(std::string_view sql, Clock::duration elapsed, int64_t rows, std::string_view error);
// Whether a statement that took `elapsed` is reported although it succeeded.
bool IsSlow(Clock::duration elapsed);
// The statement's text (with its placeholders: bound values may be secrets), shortened for a log
// line.
std::string ShownSql(std::string_view sql);

Result<void> Begin(Connection& conn);
Result<void> Commit(Connection& conn);
void Rollback(Connection& conn);  // only when a transaction is open

// An argument as a bound value. Text is borrowed from the argument, or kept in `owned` when the
// argument has to be spelled first (a time).
inline SqlValue ToSqlValue(std::nullopt_t, std::string&) { return nullptr; }
inline SqlValue ToSqlValue(bool v, std::string&) { return int64_t{v ? 1 : 0}; }
template <std::integral T>
SqlValue ToSqlValue(T v, std::string&) {
  return static_cast<int64_t>(v);
}
inline SqlValue ToSqlValue(double v, std::string&) { return v; }
inline SqlValue ToSqlValue(const std::string& v, std::string&) { return std::string_view(v); }
inline SqlValue ToSqlValue(std::string_view v, std::string&) { return v; }
inline SqlValue ToSqlValue(const char* v, std::string&) { return std::string_view(v); }
SqlValue ToSqlValue(const ZonedTime& v, std::string& owned);
template <class T>
SqlValue ToSqlValue(const std::optional<T>& v, std::string& owned) {
  if (!v) return nullptr;
  return ToSqlValue(*v, owned);
}

// The bound values of a statement's arguments, with the texts they had to spell.
template <size_t N>
struct Params {
  std::array<SqlValue, N> values;
  std::array<std::string, N> owned;
};

template <class... Args>
Params<sizeof...(Args)> MakeParams(const Args&... args) {
  Params<sizeof...(Args)> p;
  size_t i = 0;
  ((p.values[i] = ToSqlValue(args, p.owned[i]), ++i), ...);
  return p;
}

// Throw SqlError on a value they cannot read.
void ReadField(const Row& row, int column, uint64_t& out);
void ReadField(const Row& row, int column, int64_t& out);
void ReadField(const Row& row, int column, bool& out);
void ReadField(const Row& row, int column, std::string& out);
void ReadField(const Row& row, int column, std::optional<ZonedTime>& out);

// "`a`,`b`,..." for the columns that `keep` accepts.
std::string ColumnList(std::span<const ColumnDef> columns, bool (*keep)(const ColumnDef&));
bool AnyColumn(const ColumnDef&);
bool WritableOnInsert(const ColumnDef& c);  // all but the row key
bool WritableOnSave(const ColumnDef& c);    // all but the row key and created_at

// Runs `body()` (which runs the statement and counts rows into `rows`), turning a SqlError into
// an Error, and times and reports the statement. `R` is a Result.
template <class R, class Body>
R Run(std::string_view sql, int64_t& rows, Body&& body) {
  const auto start = Clock::now();
  std::optional<R> result;
  try {
    result.emplace(body());
  } catch (const SqlError& e) {
    result.emplace(Error{e.what(), e.kind()});
  }
  const auto elapsed = Clock::now() - start;
  if (!result->has_value() || IsSlow(elapsed)) {
    Report(ShownSql(sql), elapsed, rows,
           result->has_value() ? std::string_view() : std::string_view(result->error().message));
  }
  return std::move(*result);
}

template <class T>
const std::string& SelectSql() {
  static const std::string sql =
      "SELECT " + RecordColumns<T>() + " FROM `" + std::string(T::TableName()) + "` ";
  return sql;
}

// Every record field has a column and every column a field.
template <class T>
inline constexpr bool kFieldsMatchColumns =
    std::tuple_size_v<decltype(std::declval<const T&>().Fields())> == T::kColumns.size();

// The record's fields of the columns that `keep` accepts, as bound values, borrowing from
// `record` and `owned`.
template <class T>
std::vector<SqlValue> FieldValues(const T& record, bool (*keep)(const ColumnDef&),
                                  std::array<std::string, T::kColumns.size()>& owned) {
  static_assert(kFieldsMatchColumns<T>);
  std::vector<SqlValue> out;
  out.reserve(T::kColumns.size() + 1);
  size_t column = 0;
  auto one = [&](const auto& field) {
    if (keep(T::kColumns[column])) out.push_back(ToSqlValue(field, owned[column]));
    ++column;
  };
  std::apply([&](const auto&... fields) { (one(fields), ...); }, record.Fields());
  return out;
}

template <class T>
std::string Placeholders(bool (*keep)(const ColumnDef&), std::string_view each) {
  std::string out;
  for (const ColumnDef& c : T::kColumns) {
    if (!keep(c)) continue;
    if (!out.empty()) out += ',';
    if (each.empty()) {
      out += '?';
    } else {
      out += '`';
      out += c.name;
      out += '`';
      out += each;
    }
  }
  return out;
}

}  // namespace db_internal

template <class F>
std::invoke_result_t<F&, Connection&> Database::Read(F&& f) {
  using R = std::invoke_result_t<F&, Connection&>;
  Connection& conn = acquireReader();
  struct Release {
    Database& db;
    Connection& conn;
    ~Release() { db.releaseReader(conn); }
  } release{*this, conn};
  if constexpr (db_internal::kIsResult<R>) {
    try {
      return f(conn);
    } catch (const SqlError& e) {
      db_internal::Report("", {}, 0, e.what());
      return Error{e.what(), e.kind()};
    }
  } else {
    return f(conn);
  }
}

// A write's function and outcome; F is the function's type, or a reference to it.
template <class R, class F>
class Database::Job : public WriteJob {
 public:
  explicit Job(F f) : f_(std::forward<F>(f)) {}

  bool Run(Connection& conn) override {
    try {
      result_.emplace(f_(conn));
      return result_->has_value();
    } catch (const SqlError& e) {
      db_internal::Report("", {}, 0, e.what());
      result_.emplace(Error{e.what(), e.kind()});
    } catch (...) {
      thrown_ = std::current_exception();
    }
    return false;
  }

  void Lose(const Error& error) override { result_.emplace(error); }
  void Fail(std::exception_ptr failure) override { thrown_ = std::move(failure); }

 protected:
  ~Job() = default;

  F f_;
  std::optional<R> result_;
  std::exception_ptr thrown_;
};

// A write whose caller waits for it.
template <class R, class F>
class Database::WaitedJob final : public Job<R, F&> {
 public:
  explicit WaitedJob(F& f) : Job<R, F&>(f) {}

  void Finish() override { finished_.release(); }

  R Wait() {
    finished_.acquire();
    if (this->thrown_) std::rethrow_exception(this->thrown_);
    return std::move(*this->result_);
  }

 private:
  std::binary_semaphore finished_{0};
};

// A write whose caller is called back; it owns itself and goes once it called back.
template <class R, class F>
class Database::CalledBackJob final : public Job<R, F> {
 public:
  CalledBackJob(F f, Completion<R> done) : Job<R, F>(std::move(f)), done_(std::move(done)) {}

  void Finish() override {
    const std::unique_ptr<CalledBackJob> self(this);
    if (this->thrown_) {
      done_(this->thrown_, R(Error{"the write failed unexpectedly", ErrorKind::kInternal}));
    } else {
      done_(nullptr, std::move(*this->result_));
    }
  }

 private:
  Completion<R> done_;
};

template <class F>
std::invoke_result_t<F&, Connection&> Database::Write(F&& f) {
  using R = std::invoke_result_t<F&, Connection&>;
  static_assert(db_internal::kIsResult<R>, "a write answers a Result");
  WaitedJob<R, std::remove_reference_t<F>> job(f);
  job.start = std::chrono::steady_clock::now();
  if (dialect_ == SqlDialect::kPostgres) {
    writeOnOwnConnection(job);
    job.Finish();
  } else if (!writeAlone(job)) {
    enqueue(job);
  }
  return job.Wait();
}

template <class F>
void Database::WriteThen(F f, Completion<std::invoke_result_t<F&, Connection&>> done) {
  using R = std::invoke_result_t<F&, Connection&>;
  static_assert(db_internal::kIsResult<R>, "a write answers a Result");
  auto job = std::make_unique<CalledBackJob<R, F>>(std::move(f), std::move(done));
  job->start = std::chrono::steady_clock::now();
  enqueue(*job);
  static_cast<void>(job.release());  // the writing thread owns it now
}

template <class... Args>
Result<int64_t> Exec(Connection& conn, std::string_view sql, const Args&... args) {
  int64_t rows = 0;
  return db_internal::Run<Result<int64_t>>(sql, rows, [&]() -> Result<int64_t> {
    const auto params = db_internal::MakeParams(args...);
    rows = conn.Execute(sql, params.values, {});
    return rows;
  });
}

template <class Mapper, class... Args>
auto QueryOne(Connection& conn, std::string_view sql, Mapper&& map, const Args&... args)
    -> Result<std::invoke_result_t<Mapper&, const Row&>> {
  using T = std::invoke_result_t<Mapper&, const Row&>;
  int64_t rows = 0;
  return db_internal::Run<Result<T>>(sql, rows, [&]() -> Result<T> {
    const auto params = db_internal::MakeParams(args...);
    std::optional<T> first;
    auto read = [&](const Row& row) {
      if (!first) first.emplace(map(row));
      ++rows;
    };
    conn.Execute(sql, params.values, read);
    if (!first) return Error{std::string(kRecordNotFound), ErrorKind::kNotFound};
    return std::move(*first);
  });
}

template <class Mapper, class... Args>
auto QueryAll(Connection& conn, std::string_view sql, Mapper&& map, const Args&... args)
    -> Result<std::vector<std::invoke_result_t<Mapper&, const Row&>>> {
  using T = std::invoke_result_t<Mapper&, const Row&>;
  int64_t rows = 0;
  return db_internal::Run<Result<std::vector<T>>>(sql, rows, [&]() -> Result<std::vector<T>> {
    const auto params = db_internal::MakeParams(args...);
    std::vector<T> out;
    auto read = [&](const Row& row) {
      out.push_back(map(row));
      ++rows;
    };
    conn.Execute(sql, params.values, read);
    return out;
  });
}

template <class... Args>
Result<int64_t> QueryInt(Connection& conn, std::string_view sql, const Args&... args) {
  return QueryOne(
      conn, sql, [](const Row& row) { return row.Int(0); }, args...);
}

template <class T>
const std::string& RecordColumns() {
  static const std::string columns = db_internal::ColumnList(T::kColumns, db_internal::AnyColumn);
  return columns;
}

template <class T>
T ReadRecord(const Row& row) {
  static_assert(db_internal::kFieldsMatchColumns<T>);
  T record;
  int column = 0;
  std::apply([&](auto&... fields) { (db_internal::ReadField(row, column++, fields), ...); },
             record.Fields());
  return record;
}

template <class T, class... Args>
Result<T> First(Connection& conn, std::string_view where, const Args&... args) {
  const std::string sql =
      db_internal::SelectSql<T>() + "WHERE " + std::string(where) + " ORDER BY `id` LIMIT 1";
  return QueryOne(conn, sql, ReadRecord<T>, args...);
}

template <class T, class... Args>
Result<std::vector<T>> Find(Connection& conn, std::string_view clause, const Args&... args) {
  return QueryAll(conn, db_internal::SelectSql<T>() + std::string(clause), ReadRecord<T>, args...);
}

template <class T, class... Args>
Result<int64_t> Count(Connection& conn, std::string_view clause, const Args&... args) {
  const std::string sql =
      "SELECT count(*) FROM `" + std::string(T::TableName()) + "` " + std::string(clause);
  return QueryInt(conn, sql, args...);
}

template <class T>
Result<T> Insert(Connection& conn, T record) {
  if (!record.CreatedAt) record.CreatedAt = NowLocal();
  auto keep = record.ID == 0 ? db_internal::WritableOnInsert : db_internal::AnyColumn;
  const std::string sql = "INSERT INTO `" + std::string(T::TableName()) + "` (" +
                          db_internal::ColumnList(T::kColumns, keep) + ") VALUES (" +
                          db_internal::Placeholders<T>(keep, "") + ")";
  int64_t rows = 0;
  Result<int64_t> inserted = db_internal::Run<Result<int64_t>>(sql, rows, [&]() -> Result<int64_t> {
    std::array<std::string, T::kColumns.size()> owned;
    const std::vector<SqlValue> params = db_internal::FieldValues(record, keep, owned);
    const int64_t id = conn.Insert(sql, params);
    rows = 1;
    return id;
  });
  if (!inserted) return inserted.error();
  if (record.ID != 0 && conn.Dialect() == SqlDialect::kPostgres) {
    // A row key given by hand does not move the identity's sequence past it.
    const std::string table(T::TableName());
    const Result<int64_t> moved = Exec(conn,
                                       "SELECT setval(pg_get_serial_sequence(?, 'id'), "
                                       "(SELECT max(`id`) FROM `" +
                                           table + "`))",
                                       "\"" + table + "\"");
    if (!moved) return moved.error();
  }
  record.ID = static_cast<uint64_t>(*inserted);
  return record;
}

template <class T>
Result<int64_t> Save(Connection& conn, const T& record) {
  static const std::string sql = "UPDATE `" + std::string(T::TableName()) + "` SET " +
                                 db_internal::Placeholders<T>(db_internal::WritableOnSave, "=?") +
                                 " WHERE `id`=?";
  int64_t rows = 0;
  return db_internal::Run<Result<int64_t>>(sql, rows, [&]() -> Result<int64_t> {
    std::array<std::string, T::kColumns.size()> owned;
    std::vector<SqlValue> params =
        db_internal::FieldValues(record, db_internal::WritableOnSave, owned);
    params.emplace_back(static_cast<int64_t>(record.ID));
    rows = conn.Execute(sql, params, {});
    return rows;
  });
}

template <class T, class... Args>
Result<int64_t> Delete(Connection& conn, std::string_view where, const Args&... args) {
  return Exec(conn, "DELETE FROM `" + std::string(T::TableName()) + "` WHERE " + std::string(where),
              args...);
}

}  // namespace stashly
