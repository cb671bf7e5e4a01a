// The floors for the database paths, as bare loops over SQLite's C API with the service's pragmas,
// its share table and indexes, and one transaction per request:
//   insert:   inserts the row a text share inserts;
//   retrieve: looks a count-limited share up by its code and counts the retrieval, as
//             POST /share/select/ does (select, then the conditional update).
// Prints the requests per second. Usage: sqlite_insert_baseline <database file> <seconds>
// [insert|retrieve]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <sqlite3.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <database file> <seconds> [insert|retrieve]\n", argv[0]);
    return 2;
  }
  // With no third argument, or any text other than exactly "retrieve", the insert loop runs.
  const bool retrieve = argc > 3 && std::string_view(argv[3]) == "retrieve";
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(
          argv[1], &db,
          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX,
          nullptr) != SQLITE_OK) {
    // SQLite normally sets the handle even when opening fails, which is why the message can be
    // read from it.
    std::fprintf(stderr, "open: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  // The timeout comes first so that the switch to WAL already waits up to 5 seconds for a lock. In
  // WAL mode, NORMAL leaves out the sync at each commit, which largely sets the rates measured
  // here.
  sqlite3_exec(db, "pragma BUSY_TIMEOUT(5000); PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL",
               nullptr, nullptr, nullptr);
  // An existing table is kept along with its rows. Codes are unique and each mode starts from a
  // fixed number, so a second run of the same mode on the same file stops at its first insert; use
  // a new file per run.
  sqlite3_exec(db,
               "CREATE TABLE IF NOT EXISTS `filecodes` (`id` integer PRIMARY KEY AUTOINCREMENT,"
               "`code` text NOT NULL,`prefix` text DEFAULT \"\",`suffix` text DEFAULT \"\","
               "`uuid_file_name` text,`file_path` text,`size` integer DEFAULT 0,`text` text,"
               "`expired_at` datetime,`expired_count` integer DEFAULT 0,`used_count` integer "
               "DEFAULT 0,`created_at` datetime,`file_hash` text,`is_chunked` numeric DEFAULT "
               "false,`upload_id` text);"
               "CREATE UNIQUE INDEX IF NOT EXISTS `idx_filecodes_code` ON `filecodes`(`code`);"
               "CREATE INDEX IF NOT EXISTS `idx_filecodes_uuid_file_name` ON "
               "`filecodes`(`uuid_file_name`);"
               "CREATE INDEX IF NOT EXISTS `idx_filecodes_expired_at` ON `filecodes`(`expired_at`);"
               "CREATE INDEX IF NOT EXISTS `idx_filecodes_created_at` ON "
               "`filecodes`(`created_at`,`size`)",
               nullptr, nullptr, nullptr);
  // Prepared once, so parsing stays out of the timed loop. Only the code and the creation time are
  // bound; the NULL expiry and the count of -1 make a share without limits.
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO `filecodes` (`code`,`prefix`,`suffix`,`uuid_file_name`,"
                     "`file_path`,`size`,`text`,`expired_at`,`expired_count`,`used_count`,"
                     "`created_at`,`file_hash`,`is_chunked`,`upload_id`) "
                     "VALUES (?,'Text','','','',5,'hello',NULL,-1,0,?,'',0,'')",
                     -1, &insert, nullptr);
  // Inserts the row of a text share with this code; false (and a message) when it fails.
  const auto insert_share = [&](const std::string& code) {
    // The binding outlives this call but the caller's string may not, so SQLite takes a copy; the
    // literal below lives as long as the program and needs none.
    sqlite3_bind_text(insert, 1, code.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, "2026-12-16 10:00:00.123456789+00:00", -1, SQLITE_STATIC);
    const bool done = sqlite3_step(insert) == SQLITE_DONE;
    if (!done) std::fprintf(stderr, "insert: %s\n", sqlite3_errmsg(db));
    // A stepped statement must be reset before it can be bound again, after a failure too.
    sqlite3_reset(insert);
    return done;
  };
  // Shares for the retrieval loop: as many as the HTTP run uses, each allowing more retrievals than
  // a run makes.
  constexpr int kRetrievable = 64;
  sqlite3_stmt* select = nullptr;
  sqlite3_stmt* count = nullptr;
  if (retrieve) {
    // One transaction around all the seed rows costs a single commit, and all of this happens
    // before the clock starts.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < kRetrievable; ++i) {
      if (!insert_share(std::to_string(2000000 + i))) return 1;
    }
    // The comparison is by text: the seeded codes 2000000 to 2000063 match, while codes from an
    // earlier insert run, which start at 1000000, sort below them. Setting both a date and a
    // positive count makes the update below take its decrementing branch.
    sqlite3_exec(db,
                 "UPDATE `filecodes` SET `expired_count` = 1000000000, "
                 "`expired_at` = '2099-12-31 00:00:00+00:00' WHERE `code` >= '2000000'",
                 nullptr, nullptr, nullptr);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, "SELECT * FROM `filecodes` WHERE `code` = ? LIMIT 1", -1, &select,
                       nullptr);
    // One retrieval turns a used count of 0 into 1 and 1000000000 left into 999999999. A negative
    // count stays as it is, and a dated share with 0 left matches no row, so RETURNING yields
    // nothing.
    sqlite3_prepare_v2(db,
                       "UPDATE `filecodes` SET `used_count` = `used_count` + 1, "
                       "`expired_count` = CASE WHEN `expired_count` > 0 THEN `expired_count` - 1 "
                       "ELSE `expired_count` END "
                       "WHERE `id` = ? AND NOT (`expired_at` IS NOT NULL AND `expired_count` = 0) "
                       "RETURNING `used_count`, `expired_count`",
                       -1, &count, nullptr);
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[2]));
  long rows = 0;
  const auto start = std::chrono::steady_clock::now();
  // The deadline is checked only between requests, so the last one may run past it; the rate
  // therefore uses the measured time, not the requested seconds.
  while (std::chrono::steady_clock::now() < end) {
    if (retrieve) {
      // Cycles through the seeded shares: request 63 uses 2000063 and request 64 is back at
      // 2000000.
      const std::string code = std::to_string(2000000 + rows % kRetrievable);
      sqlite3_bind_text(select, 1, code.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(select) != SQLITE_ROW) {
        std::fprintf(stderr, "select: %s\n", sqlite3_errmsg(db));
        return 1;
      }
      // The id has to be read before the reset, which discards the row and also ends the select's
      // read transaction before the write begins.
      const sqlite3_int64 id = sqlite3_column_int64(select, 0);
      sqlite3_reset(select);
      // IMMEDIATE takes the write lock at once instead of at the first change.
      sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      sqlite3_bind_int64(count, 1, id);
      if (sqlite3_step(count) != SQLITE_ROW) {
        std::fprintf(stderr, "update: %s\n", sqlite3_errmsg(db));
        return 1;
      }
      // The update stopped at its RETURNING row and still counts as running; without this reset
      // the COMMIT would be refused.
      sqlite3_reset(count);
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      ++rows;
      continue;
    }
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    // The growing row number keeps each code unique within the run: 1000000, 1000001 and so on.
    if (!insert_share(std::to_string(1000000 + rows))) return 1;
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    ++rows;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.0f\n", rows / seconds);
  // Statements must be finalized before the close, which otherwise fails as busy. In insert mode
  // select and count are still null, and finalizing null does nothing.
  sqlite3_finalize(insert);
  sqlite3_finalize(select);
  sqlite3_finalize(count);
  sqlite3_close(db);
  return 0;
}
