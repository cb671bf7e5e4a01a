// The floor for text shares per second: a bare loop over SQLite's C API that inserts the rows a
// text share inserts, with the service's pragmas and one transaction per row.
// Usage: sqlite_insert_baseline <database file> <seconds>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sqlite3.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <database file> <seconds>\n", argv[0]);
    return 2;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(
          argv[1], &db,
          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX,
          nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "open: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  sqlite3_exec(db, "pragma BUSY_TIMEOUT(5000); PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL",
               nullptr, nullptr, nullptr);
  sqlite3_exec(db,
               "CREATE TABLE IF NOT EXISTS `filecodes` (`id` integer PRIMARY KEY AUTOINCREMENT,"
               "`code` text NOT NULL,`prefix` text DEFAULT \"\",`suffix` text DEFAULT \"\","
               "`uuid_file_name` text,`file_path` text,`size` integer DEFAULT 0,`text` text,"
               "`expired_at` datetime,`expired_count` integer DEFAULT 0,`used_count` integer "
               "DEFAULT 0,`created_at` datetime,`file_hash` text,`is_chunked` numeric DEFAULT "
               "false,`upload_id` text);"
               "CREATE UNIQUE INDEX IF NOT EXISTS `idx_filecodes_code` ON `filecodes`(`code`)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO `filecodes` (`code`,`prefix`,`suffix`,`uuid_file_name`,"
                     "`file_path`,`size`,`text`,`expired_at`,`expired_count`,`used_count`,"
                     "`created_at`,`file_hash`,`is_chunked`,`upload_id`) "
                     "VALUES (?,'Text','','','',5,'hello',NULL,-1,0,?,'',0,'')",
                     -1, &insert, nullptr);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[2]));
  long rows = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end) {
    const std::string code = std::to_string(1000000 + rows);
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_text(insert, 1, code.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, "2026-12-16 10:00:00.123456789+00:00", -1, SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) {
      std::fprintf(stderr, "insert: %s\n", sqlite3_errmsg(db));
      return 1;
    }
    sqlite3_reset(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    ++rows;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.0f\n", rows / seconds);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return 0;
}
