#include "models/database.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "models/file_codes.h"
#include "models/key_value.h"
#include "models/schema.h"
#include "models/test_database.h"
#include "models/upload_chunk.h"

namespace stashly {
namespace {

using std::chrono::hours;
using testing::ContainsRegex;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// Seconds east of UTC, 28800: the instant 01:03:07 UTC is written with this offset as
// 09:03:07+08:00.
constexpr int32_t kPlus8 = 8 * 3600;

// Takes its fields as UTC, so the caller converts a local time first: 2024-05-01 09:03:07+08:00 is
// Utc(2024, 5, 1, 1, 3, 7). `ns` is the whole fraction of the second, so 500000000 stands for half
// a second.
Instant Utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, int64_t ns = 0) {
  return std::chrono::sys_days{std::chrono::year{y} / mo / d} + hours{h} +
         std::chrono::minutes{mi} + std::chrono::seconds{s} + std::chrono::nanoseconds{ns};
}

// A record with every field set to something other than its zero value (ID and CreatedAt
// excepted: the insert fills them).
template <class T>
T Sample();

// The code is the one that FindCode is asked for in several tests, and it is unique in the table,
// so a test that inserts a second share must change it first. The fraction of 123456700 ns is
// stored as .1234567, which shows that digits finer than a microsecond survive.
template <>
FileCodes Sample() {
  return FileCodes{.Code = "12345",
                   .Prefix = "report",
                   .Suffix = ".pdf",
                   .UUIDFileName = "report.pdf",
                   .FilePath = "share/data/2024/05/01/0a1b",
                   .Size = 1048576,
                   .Text = "unused",
                   .ExpiredAt = ZonedTime{Utc(2024, 5, 1, 1, 3, 7, 123456700), kPlus8},
                   .ExpiredCount = 3,
                   .UsedCount = 1,
                   .FileHash = std::string(64, 'a'),
                   .IsChunked = true,
                   .UploadID = std::string(32, 'f')};
}

// The numbers agree with each other: 45000000 bytes in chunks of 5242880 need 9 chunks (8 hold
// 41943040), and index 4 lies within them.
template <>
UploadChunk Sample() {
  return UploadChunk{.UploadID = std::string(32, 'e'),
                     .ChunkIndex = 4,
                     .ChunkHash = std::string(64, 'b'),
                     .TotalChunks = 9,
                     .FileSize = 45000000,
                     .ChunkSize = 5242880,
                     .FileName = "movie.mkv",
                     .Completed = true};
}

template <>
KeyValue Sample() {
  return KeyValue{.Key = "settings", .Value = "{\"name\":\"x\"}"};
}

class DatabaseFixture : public TempDatabaseTest {
 protected:
  // The base class has to set up first, since db() is what gets migrated. A failed assertion here
  // makes GoogleTest skip the test body, so no test runs against a database without tables.
  void SetUp() override {
    TempDatabaseTest::SetUp();
    const Result<void> migrated = MigrateSchema(db());
    ASSERT_TRUE(migrated.has_value()) << migrated.error().message;
  }

  // Answers the record as Insert returned it, with ID and CreatedAt filled in. A failure is
  // recorded without ending the test, and the caller then goes on with an empty T, so later
  // expectations may fail as a consequence of the first.
  template <class T>
  T InsertOrFail(const T& record) {
    Result<T> stored = db().Write([&](Connection& conn) { return Insert(conn, record); });
    EXPECT_TRUE(stored.has_value()) << stored.error().message;
    return stored.has_value() ? *stored : T{};
  }

  // A code that matches no row comes back as an error, not as an empty success; its message is
  // kRecordNotFound.
  Result<FileCodes> FindCode(std::string_view code) {
    return db().Read([&](Connection& conn) { return First<FileCodes>(conn, "code = ?", code); });
  }

  // A table name cannot be bound to a placeholder, so it is joined into the statement: pass
  // literals here. The -1 of a failed query equals no real count, so the caller's comparison fails
  // too.
  int64_t CountAll(std::string_view table) {
    const Result<int64_t> n = db().Read([&](Connection& conn) {
      return QueryInt(conn, "SELECT count(*) FROM " + std::string(table));
    });
    EXPECT_TRUE(n.has_value());
    return n.has_value() ? *n : -1;
  }
};

// The data-access layer's behaviour, the same on either engine.
class DatabaseTest : public OnBothEngines<DatabaseFixture> {
 protected:
  // Checks two separate things: that Insert answers the record it was given plus the generated
  // fields, and that a later query finds the same record in the table.
  template <class T>
  void ExpectRoundTrip() {
    const T sample = Sample<T>();
    const T stored = InsertOrFail(sample);

    EXPECT_GT(stored.ID, 0u);
    ASSERT_TRUE(stored.CreatedAt.has_value());
    // The offset is worked out for the stored instant itself, not for the time of the check, so
    // the comparison holds in a zone whose offset changes during the year.
    EXPECT_EQ(stored.CreatedAt->offset_seconds,
              InLocalZone(stored.CreatedAt->instant).offset_seconds);
    // ID and CreatedAt cannot be known beforehand, so they are taken over from the stored record;
    // the remaining fields have to equal the sample unchanged.
    T expected = sample;
    expected.ID = stored.ID;
    expected.CreatedAt = stored.CreatedAt;
    EXPECT_EQ(stored, expected);

    // The comparison above covers what Insert answered; this one reads the row itself, so a column
    // that was written wrongly or not at all shows here.
    const Result<T> read =
        db().Read([&](Connection& conn) { return First<T>(conn, "id = ?", stored.ID); });
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, stored);
  }
};

// TEST_P bodies run for the parameters a suite is instantiated with; without this line the tests
// of DatabaseTest would not run on either engine.
INSTANTIATE_ON_BOTH_ENGINES(DatabaseTest);

// What SQLite itself does: its column types, pragmas, log file and messages.
class DatabaseSqliteTest : public DatabaseFixture {};

TEST_P(DatabaseTest, RecordsInsertAndReadBackEveryField) {
  {
    SCOPED_TRACE("filecodes");
    ExpectRoundTrip<FileCodes>();
  }
  {
    SCOPED_TRACE("upload_chunks");
    ExpectRoundTrip<UploadChunk>();
  }
  {
    SCOPED_TRACE("keyvalue");
    ExpectRoundTrip<KeyValue>();
  }
}

TEST_F(DatabaseSqliteTest, StoresTimesAsTextAndBooleansAsIntegers) {
  FileCodes forever = Sample<FileCodes>();
  forever.Code = "ABC12";
  forever.ExpiredAt.reset();
  forever.IsChunked = false;
  // Insert keeps a creation time that is already set, as the last query of this test shows. Sample
  // leaves it empty, and then Insert supplies one.
  forever.CreatedAt = ZonedTime{Utc(2024, 5, 1, 1, 3, 7), kPlus8};
  InsertOrFail(Sample<FileCodes>());
  InsertOrFail(forever);

  // Rows joins the columns of a row with '|' and prints a null as NULL. The sample's 01:03:07 UTC
  // appears as 09:03:07 with its offset, and the unset expiry is a real null, not an empty text.
  EXPECT_THAT(Rows("SELECT expired_at, typeof(is_chunked), is_chunked FROM filecodes ORDER BY id"),
              ElementsAre("2024-05-01 09:03:07.1234567+08:00|integer|1", "NULL|integer|0"));
  EXPECT_THAT(Rows("SELECT created_at FROM filecodes WHERE code = 'ABC12'"),
              ElementsAre("2024-05-01 09:03:07+08:00"));
}

// Reading is more lenient than writing: a 'T' between date and time, a 'Z', a zone name with
// trailing text, and the text 'true' for a boolean are understood, although Insert writes none of
// these forms.
TEST_F(DatabaseSqliteTest, ReadsValuesThatOtherToolsWrote) {
  Run(
      {"INSERT INTO keyvalue (key, value, created_at) VALUES ('a', 'x', '2024-05-01T09:03:07Z'), "
       "('b', NULL, NULL)",
       "INSERT INTO filecodes (code, is_chunked, expired_at) VALUES ('12345', 'true', "
       "'2024-05-01 09:03:07.5 +0800 CST m=+1.2')"});

  const Result<KeyValue> a =
      db().Read([](Connection& conn) { return First<KeyValue>(conn, "key = ?", "a"); });
  ASSERT_TRUE(a.has_value()) << a.error().message;
  // 'Z' gives offset 0, so the hour stays 9. The share below has +0800, so its 09:03:07.5 is the
  // instant 01:03:07.5 UTC with the offset kept beside it.
  EXPECT_EQ(a->CreatedAt, (ZonedTime{Utc(2024, 5, 1, 9, 3, 7), 0}));

  const Result<KeyValue> b =
      db().Read([](Connection& conn) { return First<KeyValue>(conn, "key = ?", "b"); });
  ASSERT_TRUE(b.has_value()) << b.error().message;
  // A null text column reads as an empty string, while a null time reads as an unset optional.
  EXPECT_EQ(b->Value, "");
  EXPECT_FALSE(b->CreatedAt.has_value());

  const Result<FileCodes> share = FindCode("12345");
  ASSERT_TRUE(share.has_value()) << share.error().message;
  EXPECT_TRUE(share->IsChunked);
  EXPECT_EQ(share->ExpiredAt, (ZonedTime{Utc(2024, 5, 1, 1, 3, 7, 500000000), kPlus8}));
  EXPECT_EQ(share->Prefix, "");  // the column's default
}

// A time that cannot be parsed fails the read of the whole record instead of passing as an unset
// time, which for a field such as an expiry would mean something else. The message has to name the
// column and the text for whoever repairs the row.
TEST_P(DatabaseTest, ReadFailsOnATimeColumnHoldingOtherText) {
  Run({"INSERT INTO filecodes (code, created_at) VALUES ('12345', 'yesterday')"});

  const Result<FileCodes> share = FindCode("12345");

  ASSERT_FALSE(share.has_value());
  EXPECT_THAT(share.error().message, HasSubstr("created_at"));
  EXPECT_THAT(share.error().message, HasSubstr("yesterday"));
}

TEST_P(DatabaseTest, SaveWritesEveryColumnButTheCreationTime) {
  FileCodes share = InsertOrFail(Sample<FileCodes>());
  const std::optional<ZonedTime> created = share.CreatedAt;
  share.Code = "54321";
  share.Prefix = "other";
  share.Text = "changed";
  share.ExpiredAt.reset();
  share.ExpiredCount = -1;
  share.UsedCount = 7;
  share.IsChunked = false;
  share.UploadID.clear();
  // A value unlike the stored one, so that a Save which wrote this column would be caught by the
  // comparison below, where the original creation time is expected.
  share.CreatedAt = ZonedTime{Utc(2000, 1, 1), 0};

  const Result<int64_t> saved = db().Write([&](Connection& conn) { return Save(conn, share); });
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_EQ(*saved, 1);

  const Result<FileCodes> read = FindCode("54321");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  FileCodes expected = share;
  expected.CreatedAt = created;
  EXPECT_EQ(*read, expected);

  // Save finds its row by ID. An ID with no row is not an error but a success that reports 0 rows,
  // so a caller that needs the row to exist has to check the number.
  share.ID += 100;
  const Result<int64_t> missing = db().Write([&](Connection& conn) { return Save(conn, share); });
  ASSERT_TRUE(missing.has_value()) << missing.error().message;
  EXPECT_EQ(*missing, 0);
}

TEST_P(DatabaseTest, FindsCountsAndDeletes) {
  for (const char* prefix : {"alpha", "beta", "Alphabet", "gamma"}) {
    FileCodes share = Sample<FileCodes>();
    share.Code = prefix;
    share.Prefix = prefix;
    InsertOrFail(share);
  }
  // Count takes the clause with its WHERE, whereas First and Delete take the bare condition. The
  // expected 2 are "alpha" and "Alphabet": the match ignores case on both engines, though
  // PostgreSQL's own LIKE does not.
  Result<int64_t> matching = db().Read(
      [](Connection& conn) { return Count<FileCodes>(conn, "WHERE prefix LIKE ?", "%alpha%"); });
  ASSERT_TRUE(matching.has_value()) << matching.error().message;
  EXPECT_EQ(*matching, 2);

  // By descending ID the rows are gamma, Alphabet, beta, alpha; skipping one and taking two leaves
  // Alphabet and beta.
  const Result<std::vector<FileCodes>> page = db().Read([](Connection& conn) {
    return Find<FileCodes>(conn, "ORDER BY id DESC LIMIT ? OFFSET ?", 2, 1);
  });
  ASSERT_TRUE(page.has_value()) << page.error().message;
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].Prefix, "Alphabet");
  EXPECT_EQ((*page)[1].Prefix, "beta");

  const Result<int64_t> deleted = db().Write(
      [&](Connection& conn) { return Delete<FileCodes>(conn, "id = ?", (*page)[0].ID); });
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message;
  EXPECT_EQ(*deleted, 1);
  EXPECT_EQ(CountAll("filecodes"), 3);

  const Result<FileCodes> gone = FindCode("Alphabet");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message, kRecordNotFound);
}

TEST_P(DatabaseTest, SecondShareWithTheSameCodeFails) {
  InsertOrFail(Sample<FileCodes>());
  const Result<FileCodes> again =
      db().Write([](Connection& conn) { return Insert(conn, Sample<FileCodes>()); });
  ASSERT_FALSE(again.has_value());
  // SQLite says "UNIQUE constraint failed", PostgreSQL "violates unique constraint".
  EXPECT_THAT(again.error().message, ContainsRegex("(UNIQUE|unique) constraint"));
  EXPECT_EQ(CountAll("filecodes"), 1);
}

// A statement that a unique index refuses says so, and only such a statement.
TEST_P(DatabaseTest, TellsUniqueViolationsFromOtherFailures) {
  InsertOrFail(Sample<FileCodes>());
  // Execute reports a failure by throwing SqlError. Catching it inside the write and returning an
  // Error still ends the write as failed, which PostgreSQL needs: after a failed statement its
  // transaction accepts no further work.
  const auto outcome = [&](std::string_view sql) {
    const Result<std::string> done = db().Write([&](Connection& conn) -> Result<std::string> {
      try {
        conn.Execute(sql, {}, {});
      } catch (const SqlError& e) {
        return Error{e.unique_violation() ? "unique violation" : "other failure"};
      }
      return std::string("written");
    });
    return done.has_value() ? *done : done.error().message;
  };
  EXPECT_EQ(outcome("INSERT INTO filecodes (code) VALUES ('12345')"), "unique violation");
  EXPECT_EQ(outcome("INSERT INTO nowhere (code) VALUES ('54321')"), "other failure");
  EXPECT_EQ(outcome("INSERT INTO filecodes (code) VALUES ('54321')"), "written");
  // The sample and the one accepted insert; the two failed statements left nothing behind.
  EXPECT_EQ(CountAll("filecodes"), 2);
}

// How `conn` reports a unique-index violation (with extended result codes on, SQLite tells it
// from other constraints). Uses a table of its own.
std::string DuplicateKeyError(Connection& conn) {
  std::string seen = "no error";
  // A TEMP table belongs to its connection, so several connections can run this at once under the
  // same name without touching the tables of the database file.
  conn.Execute("CREATE TEMP TABLE duplicates (x UNIQUE)", {}, {});
  try {
    conn.Execute("INSERT INTO duplicates VALUES (1), (1)", {}, {});
  } catch (const SqlError& e) {
    seen = e.unique_violation() ? "unique violation" : e.what();
  }
  // Dropped so that the next call on the same pooled connection can create it again. The temp
  // prefix keeps the statement away from any table of that name in the main database.
  conn.Execute("DROP TABLE temp.duplicates", {}, {});
  return seen;
}

// journal mode, synchronous, busy timeout and the code of a duplicate key.
Result<std::vector<std::string>> Settings(Connection& conn) {
  std::vector<std::string> out;
  for (const char* pragma : {"PRAGMA journal_mode", "PRAGMA synchronous", "PRAGMA busy_timeout"}) {
    Result<std::string> value = QueryOne(conn, pragma, [](const Row& row) { return row.Text(0); });
    if (!value) return value.error();
    out.push_back(*value);
  }
  out.push_back(DuplicateKeyError(conn));
  // SQLite functions are registered for each connection, so this shows that the connection knows
  // instant_ns. 08:00:01 at +08:00 is one second after the epoch, hence 1000000000. A failure puts
  // its message into the list, where the comparison prints it.
  const Result<std::string> instant =
      QueryOne(conn, "SELECT instant_ns('1970-01-01 08:00:01+08:00')",
               [](const Row& row) { return row.Text(0); });
  out.push_back(instant ? *instant : instant.error().message);
  return out;
}

TEST_F(DatabaseSqliteTest, EveryConnectionHasTheSettings) {
  // In the order Settings collects them. A synchronous value of 1 is SQLite's NORMAL, and the busy
  // timeout is in milliseconds.
  const std::vector<std::string> expected = {"wal", "1", "5000", "unique violation", "1000000000"};
  const Result<std::vector<std::string>> writer = db().Write(Settings);
  ASSERT_TRUE(writer.has_value()) << writer.error().message;
  EXPECT_EQ(*writer, expected);

  // Hold several readers at once so that each comes from a different connection of the pool.
  constexpr int kReaders = 4;
  std::atomic<int> holding{0};
  // Sized before the threads start: each thread assigns its own element, so no lock is needed and
  // the vector never reallocates under them.
  std::vector<Result<std::vector<std::string>>> seen(kReaders, Error{"not run"});
  std::vector<std::thread> threads;
  threads.reserve(kReaders);
  for (int i = 0; i < kReaders; ++i) {
    threads.emplace_back([&, i] {
      seen[i] = db().Read([&](Connection& conn) {
        ++holding;
        // Without a deadline, a pool that handed out fewer than four connections at a time would
        // leave the readers waiting for each other for good.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (holding < kReaders && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::yield();
        }
        return Settings(conn);
      });
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(holding, kReaders);
  for (const auto& s : seen) {
    ASSERT_TRUE(s.has_value()) << s.error().message;
    EXPECT_EQ(*s, expected);
  }
}

// Stored times of different offsets sort as moments through instant_ns, not as texts.
TEST_P(DatabaseTest, InstantNsComparesStoredTimesAsMoments) {
  struct Case {
    const char* text;
    const char* instant_ns;
  };
  // The first, third and fourth texts are one moment in different offsets: 18:03:07-07:00 on 30
  // April is 01:03:07 UTC on 1 May. A date alone means midnight UTC, 3787 seconds (1 h 3 min 7 s)
  // earlier. Text that is no time gives NULL instead of an error.
  const Case cases[] = {
      {"2024-05-01 09:03:07+08:00", "1714525387000000000"},
      {"2024-05-01 01:03:07.5+00:00", "1714525387500000000"},
      {"2024-04-30 18:03:07-07:00", "1714525387000000000"},
      {"2024-05-01T01:03:07Z", "1714525387000000000"},
      {"2024-05-01 09:03:07.123 +0800 CST", "1714525387123000000"},
      {"2024-05-01", "1714521600000000000"},
      {"not a time", "NULL"},
      {"", "NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string sql = std::string("SELECT instant_ns('") + c.text + "')";
    EXPECT_THAT(Rows(sql), ElementsAre(c.instant_ns));
  }
  EXPECT_THAT(Rows("SELECT instant_ns(NULL)"), ElementsAre("NULL"));
  // SQLite's function takes any value, a number giving no moment; PostgreSQL's takes texts.
  if (!on_postgres()) {
    EXPECT_THAT(Rows("SELECT instant_ns(5)"), ElementsAre("NULL"));
  }
  // As texts, the later of these two moments sorts first.
  EXPECT_THAT(Rows("SELECT CASE WHEN '2024-05-01 09:00:00+08:00' < '2024-05-01 02:00:00+00:00' "
                   "THEN 'earlier' ELSE 'later' END, "
                   "CASE WHEN instant_ns('2024-05-01 09:00:00+08:00') < "
                   "instant_ns('2024-05-01 02:00:00+00:00') THEN 'earlier' ELSE 'later' END"),
              ElementsAre("later|earlier"));
}

TEST_F(DatabaseSqliteTest, OpenReportsSqlitesMessage) {
  // SQLite creates a missing database file but not a missing directory. Constructing the Database
  // does not report this; the failure arrives as the Result of Open.
  Database nowhere((dir_ / "missing" / "parcelhaven.db").string());
  const Result<void> opened = nowhere.Open();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message, "unable to open database file");
}

TEST_P(DatabaseTest, WriteRollsBackOnErrorsAndExceptions) {
  // Builds a write that inserts the sample and then fails in the given way, so there is a change
  // to undo each time. All three writes use the same code: a row left over from one would make the
  // next insert fail with a message the test does not expect.
  auto insert_then = [&](auto fail) {
    return [fail](Connection& conn) -> Result<FileCodes> {
      Result<FileCodes> r = Insert(conn, Sample<FileCodes>());
      if (!r) return r;
      return fail(conn);
    };
  };

  const Result<FileCodes> refused =
      db().Write(insert_then([](Connection&) -> Result<FileCodes> { return Error{"refused"}; }));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "refused");

  // An SqlError that escapes the write comes back as an error Result, while another kind of
  // exception, as in the next case, is rethrown to the caller. Both roll back.
  const Result<FileCodes> bad_sql =
      db().Write(insert_then([](Connection& conn) -> Result<FileCodes> {
        conn.Execute("UPDATE nowhere SET x = 1", {}, {});
        return FileCodes{};
      }));
  ASSERT_FALSE(bad_sql.has_value());
  EXPECT_THAT(bad_sql.error().message, HasSubstr("nowhere"));

  EXPECT_THROW((void)db().Write(insert_then(
                   [](Connection&) -> Result<FileCodes> { throw std::runtime_error("bug"); })),
               std::runtime_error);

  EXPECT_EQ(CountAll("filecodes"), 0);
  InsertOrFail(Sample<FileCodes>());  // no transaction was left open
  EXPECT_EQ(CountAll("filecodes"), 1);
}

// Keeps every writing thread of the database inside a write until destroyed, so that writes
// started meanwhile only queue.
class HeldWriteThreads {
 public:
  explicit HeldWriteThreads(Database& db) {
    // One blocking write for each writing thread. With fewer, a free thread would run the writes
    // that the test wants to keep queued.
    const int threads = db.dialect() == SqlDialect::kSqlite ? 1 : Database::kPostgresWriters;
    for (int i = 0; i < threads; ++i) {
      // WriteThen returns at once; Write would block this constructor on its first held write. The
      // constructor then waits until all of them have started, since a write that is merely queued
      // holds no thread.
      db.WriteThen(
          [this](Connection&) -> Result<int64_t> {
            ++started_;
            while (!released_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return 0;
          },
          [this](std::exception_ptr, Result<int64_t>) { ++finished_; });
    }
    while (started_ < threads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    holding_ = threads;
  }
  // The running writes hold a pointer to this object, so a copy would not be the one they watch.
  HeldWriteThreads(const HeldWriteThreads&) = delete;
  HeldWriteThreads& operator=(const HeldWriteThreads&) = delete;
  // Releasing is not enough: the writes and their callbacks use the members through `this`, so the
  // object has to stay until the last callback has counted itself.
  ~HeldWriteThreads() {
    released_ = true;
    while (finished_ < holding_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  std::atomic<int> started_{0};
  std::atomic<int> finished_{0};
  std::atomic<bool> released_{false};
  int holding_ = 0;
};

// WriteThen returns before its write is done and calls back once it is: a kept write is then
// committed (another connection reads it), a refused one rolled back, and an exception of the
// write reaches the callback instead of the caller.
TEST_P(DatabaseTest, WriteThenCallsBackOnceItsWriteIsCommittedOrUndone) {
  struct Called {
    std::exception_ptr thrown;
    std::optional<Result<FileCodes>> result;
    bool committed_when_called = false;
  };
  std::mutex mu;
  std::condition_variable all_called;
  std::vector<Called> called(3);
  int calls = 0;
  const auto start = [&](int i, std::string code, auto then) {
    // The write runs after start has returned, so it takes `code` and `then` by copy; references
    // to them would dangle. The variables the callback takes by reference live in the test body.
    db().WriteThen(
        [code, then](Connection& conn) -> Result<FileCodes> {
          FileCodes share = Sample<FileCodes>();
          share.Code = code;
          Result<FileCodes> inserted = Insert(conn, share);
          if (!inserted) return inserted;
          return then(std::move(*inserted));
        },
        [&, i, code](std::exception_ptr thrown, Result<FileCodes> result) {
          // Looks the row up from inside the callback, through a read of its own, to catch a
          // callback that comes before the commit. It is done before taking the lock, so that the
          // mutex is not held during a query.
          const bool committed = FindCode(code).has_value();
          std::lock_guard lock(mu);
          called[i] = {std::move(thrown), std::move(result), committed};
          ++calls;
          // Notified while the lock is held: the waiting test cannot wake and destroy the
          // condition variable before this call is over.
          all_called.notify_one();
        });
  };
  {
    HeldWriteThreads held(db());  // nothing is written before all three are queued
    start(0, "kept", [](FileCodes share) -> Result<FileCodes> { return share; });
    start(1, "refused", [](FileCodes) -> Result<FileCodes> { return Error{"refused"}; });
    start(2, "throws", [](FileCodes) -> Result<FileCodes> { throw std::runtime_error("bug"); });
    // Declared after `held`, so it is released first at the end of the block. The callbacks need
    // this mutex as soon as `held` lets the writes go.
    std::lock_guard lock(mu);
    EXPECT_EQ(calls, 0);
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(all_called.wait_for(lock, std::chrono::seconds(10), [&] { return calls == 3; }));

  EXPECT_FALSE(called[0].thrown);
  ASSERT_TRUE(called[0].result->has_value()) << called[0].result->error().message;
  EXPECT_EQ((*called[0].result)->Code, "kept");
  EXPECT_TRUE(called[0].committed_when_called);

  EXPECT_FALSE(called[1].thrown);
  ASSERT_FALSE(called[1].result->has_value());
  EXPECT_EQ(called[1].result->error().message, "refused");
  EXPECT_FALSE(called[1].committed_when_called);

  ASSERT_TRUE(called[2].thrown);
  EXPECT_THROW(std::rethrow_exception(called[2].thrown), std::runtime_error);
  EXPECT_FALSE(called[2].result->has_value());
  EXPECT_FALSE(called[2].committed_when_called);
  EXPECT_EQ(CountAll("filecodes"), 1);
}

TEST_P(DatabaseTest, LogsFailedStatementsAndLookupsThatFindNothing) {
  InsertOrFail(Sample<FileCodes>());

  // Capturing starts after the insert, so the two lines counted at the end come from the failed
  // lookup and the failed delete alone; the successful lookup logs nothing.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(FindCode("12345").has_value());
  ASSERT_FALSE(FindCode("99999").has_value());
  const Result<int64_t> bad =
      db().Write([](Connection& conn) { return Exec(conn, "DELETE FROM nowhere"); });
  const std::string out = testing::internal::GetCapturedStdout();

  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(out, Not(HasSubstr("'12345'")));
  EXPECT_THAT(out, HasSubstr("record not found"));
  // The statement shows its placeholders: a bound value may be a code or a password.
  EXPECT_THAT(out, HasSubstr("code = ?"));
  EXPECT_THAT(out, Not(HasSubstr("99999")));
  EXPECT_THAT(out, HasSubstr("nowhere"));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
}

TEST_P(DatabaseTest, LogsSlowStatements) {
  constexpr std::string_view kSlow =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?) "
      "SELECT count(*) FROM c";
  testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  const Result<int64_t> n =
      db().Read([&](Connection& conn) { return QueryInt(conn, kSlow, 2500000); });
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const std::string out = testing::internal::GetCapturedStdout();

  ASSERT_TRUE(n.has_value());
  // The time is taken around the whole Read, so it includes more than the statement. The 50 ms
  // above the logging threshold of 200 ms keep a run near the threshold from failing because the
  // statement itself stayed below it.
  if (elapsed < std::chrono::milliseconds(250)) GTEST_SKIP() << "the statement was not slow here";
  EXPECT_THAT(out, HasSubstr("SLOW SQL >= 200ms"));
  EXPECT_THAT(out, HasSubstr("x < ?"));
}

TEST_P(DatabaseTest, ConcurrentWritersAllSucceed) {
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  const FileCodes counter = InsertOrFail(Sample<FileCodes>());
  // One list for each thread, so errors are collected without a lock and read after the joins.
  std::vector<std::string> errors[kThreads];
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        FileCodes share = Sample<FileCodes>();
        // Thread and round together, such as "3-17", keep the codes unique, so any error here
        // comes from the concurrency and not from the unique index.
        share.Code = std::to_string(t) + "-" + std::to_string(i);
        const Result<FileCodes> inserted =
            db().Write([&](Connection& conn) { return Insert(conn, share); });
        if (!inserted) errors[t].push_back(inserted.error().message);
        // Read, change and save in one transaction: no increment may be lost.
        const Result<int64_t> counted = db().Write([&](Connection& conn) -> Result<int64_t> {
          Result<FileCodes> row = First<FileCodes>(conn, "id = ?", counter.ID);
          if (!row) return row.error();
          ++row->UsedCount;
          return Save(conn, *row);
        });
        if (!counted) errors[t].push_back(counted.error().message);
        const Result<int64_t> n =
            db().Read([](Connection& conn) { return Count<FileCodes>(conn, ""); });
        if (!n) errors[t].push_back(n.error().message);
      }
    });
  }
  for (std::thread& t : threads) t.join();

  for (const auto& e : errors) EXPECT_THAT(e, ElementsAre());
  // The counter row plus 8 × 40 inserts, 321 rows. The counter's UsedCount starts at 1 and gets
  // one increment for each insert, so it ends at 321 as well; a smaller number would mean that two
  // writes had read the same value.
  EXPECT_EQ(CountAll("filecodes"), 1 + kThreads * kEach);
  const Result<FileCodes> after = FindCode(counter.Code);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->UsedCount, counter.UsedCount + int64_t{kThreads} * kEach);
}

// Holds the writer inside a write until Release, so that the writes started meanwhile queue up
// and are written together after it.
class HeldWriter {
 public:
  // Write blocks its caller until the write is done, so the held one needs a thread of its own.
  // The constructor returns once that write is running, and from then on other writes queue.
  explicit HeldWriter(Database& db)
      : thread_([&db, this] {
          const Result<int64_t> done = db.Write([this](Connection&) -> Result<int64_t> {
            started_ = true;
            while (!released_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return 0;
          });
          EXPECT_TRUE(done.has_value());
        }) {
    while (!started_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  HeldWriter(const HeldWriter&) = delete;
  HeldWriter& operator=(const HeldWriter&) = delete;
  ~HeldWriter() { Release(); }

  // Returns after the held write has finished. It may be called twice, as the destructor does
  // after an explicit call: a joined thread is no longer joinable, so the second call does
  // nothing.
  void Release() {
    released_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> started_{false};
  std::atomic<bool> released_{false};
  std::thread thread_;  // last: it uses the flags
};

// On SQLite, writes that queue while another is written are committed together (PostgreSQL runs
// each in a transaction of its own), and each still keeps or loses its own changes: a refusal, a
// failed statement or an exception undoes only its own write, while later writes of the group see
// the earlier ones.
TEST_F(DatabaseSqliteTest, WritesQueuedTogetherKeepOrLoseOnlyTheirOwnChanges) {
  // The order matters: write i gets outcome i % 4, so of the 12 writes 0, 4 and 8 are kept, and
  // the others fail in three different ways between them.
  enum Outcome { kKept, kRefused, kBadStatement, kThrows };
  constexpr int kWrites = 12;
  HeldWriter held(db());

  struct Seen {
    Result<FileCodes> result = Error{"not run"};
    bool threw = false;
    bool ran_elsewhere = false;  // on the thread that wrote the group
    int64_t rows_before = -1;
  };
  std::vector<Seen> seen(kWrites);
  std::vector<std::thread> writers;
  writers.reserve(kWrites);
  for (int i = 0; i < kWrites; ++i) {
    writers.emplace_back([&, i] {
      const auto caller = std::this_thread::get_id();
      auto write = [&](Connection& conn) -> Result<FileCodes> {
        // Write may run the callback on another caller's thread when it commits a group. A
        // differing thread ID is thus the evidence that grouping took place, without which the
        // test would prove nothing about it.
        seen[i].ran_elsewhere = std::this_thread::get_id() != caller;
        const Result<int64_t> before = Count<FileCodes>(conn, "");
        seen[i].rows_before = before ? *before : -1;
        FileCodes share = Sample<FileCodes>();
        share.Code = "w" + std::to_string(i);
        Result<FileCodes> inserted = Insert(conn, share);
        if (!inserted) return inserted;
        switch (i % 4) {
          case kRefused:
            return Error{"refused"};
          case kBadStatement:
            // This throws, so the return after it is not reached; Write turns the SqlError into
            // the error Result that is checked below.
            conn.Execute("UPDATE nowhere SET x = 1", {}, {});
            return inserted;
          case kThrows:
            throw std::runtime_error("bug");
          default:
            return inserted;
        }
      };
      try {
        seen[i].result = db().Write(write);
      } catch (const std::runtime_error&) {
        seen[i].threw = true;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // they queue behind the held one
  held.Release();
  for (std::thread& t : writers) t.join();

  int ran_elsewhere = 0;
  int64_t kept = 0;
  for (int i = 0; i < kWrites; ++i) {
    SCOPED_TRACE("write " + std::to_string(i));
    ran_elsewhere += seen[i].ran_elsewhere ? 1 : 0;
    EXPECT_EQ(FindCode("w" + std::to_string(i)).has_value(), i % 4 == kKept);
    switch (i % 4) {
      case kKept:
        ASSERT_TRUE(seen[i].result.has_value()) << seen[i].result.error().message;
        EXPECT_EQ(seen[i].result->Code, "w" + std::to_string(i));
        ++kept;
        break;
      case kRefused:
        ASSERT_FALSE(seen[i].result.has_value());
        EXPECT_EQ(seen[i].result.error().message, "refused");
        break;
      case kBadStatement:
        ASSERT_FALSE(seen[i].result.has_value());
        EXPECT_THAT(seen[i].result.error().message, HasSubstr("nowhere"));
        break;
      case kThrows:
        EXPECT_TRUE(seen[i].threw);
        break;
    }
  }
  EXPECT_GT(ran_elsewhere, 0) << "no write was committed in another's group";
  EXPECT_EQ(CountAll("filecodes"), kept);
  // Each write saw the kept writes before it, no undone one: the kept writes saw 0, 1, ... rows
  // in some order.
  std::set<int64_t> counts;
  // Visits the kept writes 0, 4 and 8. Three different counts with 0 the smallest and 2 the
  // largest can only be 0, 1 and 2: each kept write saw exactly the kept ones before it.
  for (int i = 0; i < kWrites; i += 4) counts.insert(seen[i].rows_before);
  EXPECT_EQ(counts.size(), static_cast<size_t>(kept));
  EXPECT_EQ(*counts.begin(), 0);
  EXPECT_EQ(*counts.rbegin(), kept - 1);
  InsertOrFail(Sample<FileCodes>());  // no transaction was left open
}

// A write that ends the whole transaction of its group takes the writes before it in the group
// down with it, and they say so; the writes after it are committed in a new transaction.
TEST_F(DatabaseSqliteTest, AWriteThatEndsItsGroupsTransactionFailsTheWritesBeforeIt) {
  HeldWriter held(db());
  auto insert = [&](std::string code, bool end_transaction) {
    return [this, code, end_transaction] {
      return db().Write([&](Connection& conn) -> Result<FileCodes> {
        FileCodes share = Sample<FileCodes>();
        share.Code = code;
        Result<FileCodes> inserted = Insert(conn, share);
        // Ends the transaction behind the back of the Database. The callback still returns its
        // inserted record, yet the caller must get an error, because the row is gone.
        if (end_transaction) conn.Execute("ROLLBACK", {}, {});  // as a full disk would
        return inserted;
      });
    };
  };
  Result<FileCodes> before = Error{"not run"};
  Result<FileCodes> ender = Error{"not run"};
  Result<FileCodes> after = Error{"not run"};
  // They queue in this order behind the held write.
  std::thread t1([&] { before = insert("before", false)(); });
  // The pauses give each thread time to queue before the next one starts; the outcome of the test
  // depends on that order.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::thread t2([&] { ender = insert("ender", true)(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::thread t3([&] { after = insert("after", false)(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  held.Release();
  t1.join();
  t2.join();
  t3.join();

  // Its callback had already succeeded when the transaction ended. The expected failure shows that
  // a write's answer is settled by the commit of its group, not by its own return.
  EXPECT_FALSE(before.has_value());
  EXPECT_FALSE(ender.has_value());
  ASSERT_TRUE(after.has_value()) << after.error().message;
  EXPECT_FALSE(FindCode("before").has_value());
  EXPECT_FALSE(FindCode("ender").has_value());
  EXPECT_TRUE(FindCode("after").has_value());
}

// A steady stream of writes leaves the checkpoint thread no moment at which the log could start
// over; the log still stays bounded.
TEST_F(DatabaseSqliteTest, TheLogStaysBoundedUnderASteadyStreamOfWrites) {
  Run({"CREATE TABLE t (x)"});
  const Result<int64_t> page =
      db().Read([](Connection& conn) { return QueryInt(conn, "PRAGMA page_size"); });
  ASSERT_TRUE(page.has_value());
  const int64_t page_size = *page;
  // Each write adds a page or more: together six times the bound.
  constexpr int kThreads = 2;
  const int64_t each = Database::kInlineCheckpointPages * 6 / kThreads;
  // Nearly fills a page, so two rows do not share one: with pages of 4096 bytes a row takes 3896.
  const std::string row(static_cast<size_t>(page_size - 200), 'x');
  std::atomic<int64_t> failed{0};
  std::vector<std::thread> writers;
  writers.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&] {
      for (int64_t i = 0; i < each; ++i) {
        const Result<int64_t> done = db().Write(
            [&](Connection& conn) { return Exec(conn, "INSERT INTO t VALUES (?)", row); });
        if (!done) ++failed;
      }
    });
  }
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(failed, 0);
  // The sizes of SQLite's log format: one header for the file, then one for each page image.
  constexpr int64_t kWalHeader = 32;
  constexpr int64_t kFrameHeader = 24;
  // The bound, and the commits that crossed it while the checkpoint thread was copying (the
  // writer's checkpoint cannot start then, and the next commit tries again; on a busy machine
  // that has been seen to reach twice the bound). Well under the pages written.
  const int64_t frames = Database::kInlineCheckpointPages * 5 / 2;
  const int64_t most = kWalHeader + frames * (page_size + kFrameHeader);
  EXPECT_LE(static_cast<int64_t>(std::filesystem::file_size(path_ + "-wal")), most);
}

// Close folds the log back into the database file; a reader of another connection that holds
// an old snapshot keeps the log from being emptied, and Close says so.
TEST_F(DatabaseSqliteTest, CloseFoldsTheLogIntoTheDatabaseFile) {
  for (const bool other_reader : {false, true}) {
    SCOPED_TRACE(other_reader ? "another connection reads" : "alone");
    // Each pass needs a fresh database, because the previous one has been closed and its table t
    // exists.
    TearDown();
    SetUp();
    Run({"CREATE TABLE t (x)", "INSERT INTO t VALUES (1)", "INSERT INTO t VALUES (2)"});
    const std::filesystem::path wal = path_ + "-wal";
    // Makes sure there is a log to fold back; otherwise its absence after Close would prove
    // nothing.
    ASSERT_GT(std::filesystem::file_size(wal), 0u);
    std::optional<SQLite::Database> reader;
    std::optional<SQLite::Statement> reading;
    if (other_reader) {
      reader.emplace(path_, SQLite::OPEN_READONLY);
      reading.emplace(*reader, "SELECT x FROM t");
      ASSERT_TRUE(reading->executeStep());  // holds its snapshot while the statement is open
      // Written after the reader took its snapshot, so the log holds a change that the reader must
      // not see yet, which keeps the checkpoint from completing.
      Run({"INSERT INTO t VALUES (3)"});
    }
    const Result<void> closed = db().Close();
    EXPECT_EQ(closed.has_value(), !other_reader);
    if (!other_reader) {
      EXPECT_FALSE(std::filesystem::exists(wal));
    }
    // The statement goes before its connection, as SQLite wants statements finalized before the
    // connection is closed.
    reading.reset();
    reader.reset();
    // The rows outlive the handle, and no reader sees a log left behind.
    SQLite::Database check(path_, SQLite::OPEN_READONLY);
    // With the other reader the third row is there too: a Close that reports failure has still
    // lost no committed row.
    EXPECT_EQ(check.execAndGet("SELECT count(*) FROM t").getInt(), other_reader ? 3 : 2);
  }
}

}  // namespace
}  // namespace stashly
