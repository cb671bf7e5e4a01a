#include "ops/backup.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "config/initial_password.h"
#include "models/database.h"
#include "models/db_time.h"
#include "ops/command_line.h"
#include "utils/file_util.h"

namespace stashly {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarkerFirstLine = "stashly backup";
constexpr std::string_view kLocalFolder = "local";

// A share whose stored file the backup needs.
struct StoredFile {
  int64_t id = 0;
  std::string code;
  fs::path path;  // relative to the data root
};

// Whether `path` names something below the root it is relative to.
bool StaysInside(const fs::path& path) {
  if (path.empty() || path.is_absolute()) return false;
  return std::none_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
}

// Whether `inner` is `outer` or lies below it, links resolved.
bool Contains(const fs::path& outer, const fs::path& inner) {
  std::error_code ignored;
  const fs::path a = fs::weakly_canonical(fs::absolute(outer, ignored), ignored);
  const fs::path b = fs::weakly_canonical(fs::absolute(inner, ignored), ignored);
  return std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first == a.end();
}

// Makes `dir` (owner only) or accepts it when it is an empty folder.
Result<void> PrepareTarget(const fs::path& dir, const fs::path& data_root) {
  if (Contains(data_root, dir)) {
    return Error{
        fmt::format("{} lies inside {}: back up somewhere else", dir.string(), data_root.string())};
  }
  std::error_code error;
  const fs::file_status status = fs::status(dir, error);
  if (fs::exists(status)) {
    if (!fs::is_directory(status)) return Error{dir.string() + " exists and is not a folder"};
    fs::directory_iterator it(dir, error);
    if (error) return SystemError("list", dir, error.value());
    if (it != fs::directory_iterator()) {
      return Error{dir.string() + " is not empty: back up into a new or empty folder"};
    }
    return {};
  }
  if (Result<void> made = MakeDirectories(dir); !made) return made;
  ::chmod(dir.c_str(), 0700);
  return {};
}

// Copies the database `from` into the new file `to` as of one moment, with SQLite's online
// backup: one step, so the copy is consistent even while another process writes.
Result<void> Snapshot(const fs::path& from, const fs::path& to) {
  try {
    // Opened for writing when allowed, so that it can read a log another process is writing.
    std::optional<SQLite::Database> source;
    try {
      source.emplace(from.string(), SQLite::OPEN_READWRITE);
    } catch (const SQLite::Exception&) {
      source.emplace(from.string(), SQLite::OPEN_READONLY);
    }
    sqlite3_busy_timeout(source->getHandle(), kBusyTimeoutMs);
    SQLite::Database copy(to.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    sqlite3_backup* backup =
        sqlite3_backup_init(copy.getHandle(), "main", source->getHandle(), "main");
    if (backup == nullptr) return Error{sqlite3_errmsg(copy.getHandle())};
    int step = SQLITE_OK;
    for (int tries = 0;; ++tries) {
      step = sqlite3_backup_step(backup, -1);
      if ((step != SQLITE_BUSY && step != SQLITE_LOCKED) || tries == 50) break;
      sqlite3_sleep(100);
    }
    const int finished = sqlite3_backup_finish(backup);
    if (step != SQLITE_DONE)
      return Error{std::string("copy the database: ") + sqlite3_errstr(step)};
    if (finished != SQLITE_OK) return Error{sqlite3_errmsg(copy.getHandle())};
  } catch (const SQLite::Exception& e) {
    return Error{e.what()};
  }
  return {};
}

// The shares with a stored file, from the database `db`.
std::vector<StoredFile> StoredFiles(SQLite::Database& db) {
  std::vector<StoredFile> files;
  SQLite::Statement query(db,
                          "SELECT `id`, `code`, `file_path`, `uuid_file_name` FROM `filecodes` "
                          "WHERE `uuid_file_name` IS NOT NULL AND `uuid_file_name` <> '' "
                          "ORDER BY `id`");
  while (query.executeStep()) {
    files.push_back(
        {.id = query.getColumn(0).getInt64(),
         .code = query.getColumn(1).getString(),
         .path = (fs::path(query.getColumn(2).getString()) / query.getColumn(3).getString())
                     .lexically_normal()});
  }
  return files;
}

int64_t CountShares(SQLite::Database& db) {
  return db.execAndGet("SELECT count(*) FROM `filecodes`").getInt64();
}

bool HasTable(SQLite::Database& db, std::string_view name) {
  SQLite::Statement query(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  query.bind(1, std::string(name));
  return query.executeStep();
}

std::string LocalStamp(const char* format) {
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char text[64];
  return std::string(text, strftime(text, sizeof text, format, &local));
}

// Writes `content` to `path` through a temporary name, flushed before it takes the name.
Result<void> WriteDurably(const fs::path& path, const std::string& content) {
  const fs::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) return SystemError("write", temporary, EIO);
  }
  if (Result<void> synced = SyncFileSystem(temporary); !synced) return synced;
  std::error_code error;
  fs::rename(temporary, path, error);
  if (error) return SystemError("rename", temporary, error.value());
  return SyncFileSystem(path);
}

// Plans the copy of the shares' files. Notes which shares name each file in `owners`, the
// shares left out in `dropped`, and files that are gone already in `missing`.
CopyPlan PlanStoredFiles(const fs::path& data_root, const std::vector<StoredFile>& files,
                         std::map<fs::path, std::vector<const StoredFile*>>& owners,
                         std::vector<int64_t>& dropped, std::vector<fs::path>& missing,
                         const OpsOutput& out) {
  CopyPlan plan;
  for (const StoredFile& file : files) {
    if (!StaysInside(file.path)) {
      out.warning(
          fmt::format("share {}: its file path {} leads outside the data folder; the "
                      "share is left out",
                      file.code, file.path.string()));
      dropped.push_back(file.id);
      continue;
    }
    auto [owner, added] = owners.try_emplace(file.path);
    owner->second.push_back(&file);
    if (!added) continue;  // another share names the same file
    struct stat st {};
    if (::lstat((data_root / file.path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      missing.push_back(file.path);
      continue;
    }
    plan.Add({.kind = CopyItem::Kind::kFile,
              .path = file.path,
              .size = st.st_size,
              .mode = static_cast<mode_t>(st.st_mode & 07777)});
  }
  return plan;
}

// Warns about each file in `missing` and answers the shares that named one.
std::vector<int64_t> SharesWithoutFile(
    const std::vector<fs::path>& missing,
    const std::map<fs::path, std::vector<const StoredFile*>>& owners, const fs::path& data_root,
    const OpsOutput& out) {
  std::vector<int64_t> ids;
  for (const fs::path& path : missing) {
    const auto owner = owners.find(path);
    if (owner == owners.end()) {
      out.warning(fmt::format("{} disappeared while it was being copied; left out",
                              (data_root / path).string()));
      continue;
    }
    for (const StoredFile* file : owner->second) {
      out.warning(
          fmt::format("share {}: its file {} no longer exists (deleted after the "
                      "database was copied); the share is left out",
                      file->code, (data_root / path).string()));
      ids.push_back(file->id);
    }
  }
  return ids;
}

// Copies into `target` the stored files of the shares in `copy` (the copied database), the
// password file and the local folder, and removes from `copy` the shares whose file is gone.
// Throws SQLite::Exception.
Result<BackupSummary> CopyFilesOf(SQLite::Database& copy, const fs::path& data_root,
                                  const fs::path& target, const OpsOutput& out) {
  // Unfinished chunked uploads are not kept: their chunks are not copied, and their clients
  // start them afresh.
  if (HasTable(copy, "uploadchunk")) copy.exec("DELETE FROM `uploadchunk`");
  const std::vector<StoredFile> files = StoredFiles(copy);
  BackupSummary summary{.shares = CountShares(copy)};
  out.progress(fmt::format("The database holds {} shares, {} with a stored file", summary.shares,
                           files.size()));

  std::map<fs::path, std::vector<const StoredFile*>> owners;
  std::vector<int64_t> dropped;
  std::vector<fs::path> missing;
  CopyPlan plan = PlanStoredFiles(data_root, files, owners, dropped, missing, out);
  struct stat st {};
  const fs::path password = kAdminPasswordFile;
  if (::lstat((data_root / password).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    plan.Add({.kind = CopyItem::Kind::kFile,
              .path = password,
              .size = st.st_size,
              .mode = static_cast<mode_t>(st.st_mode & 07777)});
  }
  if (Result<void> added = plan.AddTree(data_root, kLocalFolder, out); !added) {
    return added.error();
  }
  const Result<CopyOutcome> outcome = plan.Run(data_root, target, out);
  if (!outcome) return outcome.error();
  missing.insert(missing.end(), outcome->vanished.begin(), outcome->vanished.end());
  const std::vector<int64_t> gone = SharesWithoutFile(missing, owners, data_root, out);
  dropped.insert(dropped.end(), gone.begin(), gone.end());
  std::sort(dropped.begin(), dropped.end());
  dropped.erase(std::unique(dropped.begin(), dropped.end()), dropped.end());
  for (const int64_t id : dropped) {
    SQLite::Statement remove(copy, "DELETE FROM `filecodes` WHERE `id` = ?");
    remove.bind(1, id);
    remove.exec();
  }
  summary.shares -= static_cast<int64_t>(dropped.size());
  summary.files = outcome->files;
  summary.bytes = outcome->bytes;
  return summary;
}

// Checks that `dir` holds a finished backup whose database passes SQLite's quick check; warns
// about shares whose file it lacks. Answers the number of shares.
Result<int64_t> CheckBackup(const fs::path& dir, const OpsOutput& out) {
  std::string first_line;
  std::getline(std::ifstream(dir / kBackupMarker), first_line);
  if (first_line != kMarkerFirstLine) {
    return Error{
        fmt::format("{} is not a finished backup: it has no {}", dir.string(), kBackupMarker)};
  }
  const fs::path backup = dir / "data";
  try {
    SQLite::Database db((backup / kDatabaseFile).string(), SQLite::OPEN_READONLY);
    const std::string check = db.execAndGet("PRAGMA quick_check").getString();
    if (check != "ok") return Error{"the backup's database is damaged: " + check};
    for (const StoredFile& file : StoredFiles(db)) {
      std::error_code ignored;
      if (!StaysInside(file.path) || !fs::is_regular_file(backup / file.path, ignored)) {
        out.warning(
            fmt::format("share {}: the backup lacks its file {}", file.code, file.path.string()));
      }
    }
    return CountShares(db);
  } catch (const SQLite::Exception& e) {
    return Error{"the backup's database: " + std::string(e.what())};
  }
}

// Renames `data_root`, when it holds anything, to `data_root`.before-restore-<time>, and
// `staging` to `data_root`. Answers where the old folder went (empty when there was none).
Result<fs::path> PutInPlace(const fs::path& staging, const fs::path& data_root) {
  fs::path previous;
  std::error_code error;
  if (fs::exists(data_root, error)) {
    if (IsDirectoryEmpty(data_root)) {
      fs::remove(data_root, error);
    } else {
      const std::string stem =
          data_root.string() + ".before-restore-" + LocalStamp("%Y%m%d-%H%M%S");
      previous = stem;
      for (int n = 2; fs::exists(previous, error); ++n) previous = stem + "-" + std::to_string(n);
      fs::rename(data_root, previous, error);
    }
    if (error) return SystemError("move aside", data_root, error.value());
  }
  fs::rename(staging, data_root, error);
  if (error) return SystemError("rename", staging, error.value());
  ::chmod(data_root.c_str(), 0755);
  return previous;
}

}  // namespace

Result<void> CheckDatabaseNotInUse(const fs::path& file) {
  try {
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
    sqlite3_busy_timeout(db.getHandle(), 0);
    // Exclusive locking takes the whole file, which every other open connection, of any
    // process, keeps it from doing.
    db.exec("PRAGMA locking_mode=EXCLUSIVE");
    db.exec("BEGIN EXCLUSIVE");
    db.exec("COMMIT");
  } catch (const SQLite::Exception& e) {
    const int code = e.getErrorCode() & 0xff;
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED) {
      return Error{file.string() + " is in use: stop the service first"};
    }
    // Nothing can be using a file that is not a database (the one a restore replaces, say).
    if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT) return {};
    return Error{file.string() + ": " + e.what()};
  }
  return {};
}

Result<BackupSummary> BackupData(const fs::path& data_root, const fs::path& dir,
                                 const OpsOutput& out,
                                 const std::function<void()>& after_snapshot) {
  const fs::path source_db = data_root / kDatabaseFile;
  std::error_code error;
  if (!fs::is_regular_file(source_db, error)) return Error{"no database at " + source_db.string()};
  if (Result<void> prepared = PrepareTarget(dir, data_root); !prepared) return prepared.error();
  const fs::path target = dir / "data";
  if (Result<void> made = MakeDirectories(target); !made) return made.error();

  out.progress("Copying the database " + source_db.string());
  if (Result<void> snapshot = Snapshot(source_db, target / kDatabaseFile); !snapshot) {
    return snapshot.error();
  }
  const std::string taken = FormatDbTime(NowLocal());
  if (after_snapshot) after_snapshot();

  Result<BackupSummary> copied = Error{""};
  try {
    SQLite::Database copy((target / kDatabaseFile).string(), SQLite::OPEN_READWRITE);
    copied = CopyFilesOf(copy, data_root, target, out);
    // A copy in one self-contained file, without a write-ahead log beside it.
    if (copied) copy.exec("PRAGMA journal_mode=DELETE");
  } catch (const SQLite::Exception& e) {
    return Error{"the copied database: " + std::string(e.what())};
  }
  if (!copied) return copied.error();
  const BackupSummary& summary = *copied;

  if (Result<void> synced = SyncFileSystem(dir); !synced) return synced.error();
  const std::string marker = fmt::format(
      "{}\nversion: {}\ntaken: {}\nshares: {}\nfiles: {}\nbytes: {}\n", kMarkerFirstLine,
      ProgramVersion(), taken, summary.shares, summary.files, summary.bytes);
  if (Result<void> written = WriteDurably(dir / kBackupMarker, marker); !written) {
    return written.error();
  }
  return summary;
}

Result<RestoreSummary> RestoreData(const fs::path& dir, const fs::path& data_root,
                                   const OpsOutput& out) {
  const Result<int64_t> shares = CheckBackup(dir, out);
  if (!shares) return shares.error();
  const fs::path live_db = data_root / kDatabaseFile;
  const auto check_not_in_use = [&]() -> Result<void> {
    std::error_code ignored;
    if (!fs::exists(live_db, ignored)) return {};
    return CheckDatabaseNotInUse(live_db);
  };
  if (Result<void> free = check_not_in_use(); !free) return free.error();

  const fs::path backup = dir / "data";
  const fs::path staging = data_root.string() + ".restoring";
  std::error_code error;
  fs::remove_all(staging, error);  // what an interrupted restore left
  if (error) return SystemError("remove", staging, error.value());
  if (Result<void> made = MakeDirectories(staging); !made) return made.error();
  CopyPlan plan;
  if (Result<void> added = plan.AddTree(backup, "", out); !added) return added.error();
  out.progress(fmt::format("Copying {} into {}", backup.string(), staging.string()));
  const Result<CopyOutcome> outcome = plan.Run(backup, staging, out);
  if (!outcome) return outcome.error();
  if (!outcome->vanished.empty()) {
    return Error{fmt::format("{} changed while it was being copied", backup.string())};
  }
  if (Result<void> synced = SyncFileSystem(staging); !synced) return synced.error();

  // The service may have been started meanwhile.
  if (Result<void> free = check_not_in_use(); !free) return free.error();
  const Result<fs::path> previous = PutInPlace(staging, data_root);
  if (!previous) return previous.error();
  return RestoreSummary{.shares = *shares, .files = outcome->files, .previous = *previous};
}

}  // namespace stashly
