/*
 * Tests backing up and restoring against real SQLite files and folders. Each test gets a live
 * database in the fixture's folder, which serves as the data root, while backups go to a separate
 * temporary folder. Helpers seed shares, upload sessions and loose files there; the tests then
 * call BackupData or RestoreData and compare whole folder trees, so a file too many fails as
 * surely as one too few. A backup must be finished before a restore can use it, so the restore
 * tests make one first.
 */
#include "ops/backup.h"

#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/test_settings.h"
#include "models/file_codes.h"
#include "models/upload_chunk.h"
#include "temp_dir.h"

namespace stashly {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every regular file below `root`, by relative path, with its content; a live database's
// shared-memory index, which readers write to, is left out.
std::map<std::string, std::string> Tree(const fs::path& root) {
  // A write-ahead log stays in the map, so one left beside a copied database makes a comparison
  // fail.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && !entry.path().string().ends_with("-shm")) {
      files[entry.path().lexically_relative(root).string()] = ReadFile(entry.path());
    }
  }
  return files;
}

std::vector<std::string> Codes(const fs::path& db_file) {
  SQLite::Database db(db_file.string(), SQLite::OPEN_READONLY);
  SQLite::Statement query(db, "SELECT code FROM filecodes ORDER BY code");
  std::vector<std::string> codes;
  while (query.executeStep()) codes.push_back(query.getColumn(0).getString());
  return codes;
}

// Collects what an operator command prints.
struct Captured {
  std::vector<std::string> progress;
  std::vector<std::string> warnings;
  OpsOutput output() {
    return {.progress = [this](std::string_view line) { progress.emplace_back(line); },
            .warning = [this](std::string_view line) { warnings.emplace_back(line); }};
  }
};

// The data root is the fixture's folder, with its live database.
class BackupTest : public SettingsDatabaseTest {
 protected:
  // Without `folder` the share is plain text and has no stored file, so a backup needs only its
  // row. With one, the file is written as well: code 22222 in folder aaaa gives
  // share/data/2024/05/01/aaaa/22222.bin below the data root.
  void AddShare(const std::string& code, const std::string& folder = "",
                const std::string& content = "") {
    FileCodes record{.Code = code, .Prefix = "Text", .Text = "text of " + code, .ExpiredCount = -1};
    if (!folder.empty()) {
      record = {.Code = code,
                .Prefix = code,
                .UUIDFileName = code + ".bin",
                .FilePath = "share/data/2024/05/01/" + folder,
                .Size = static_cast<int64_t>(content.size()),
                .ExpiredCount = -1};
      WriteFile(dir_ / record.FullFilePath(), content);
    }
    // A failed assertion here leaves only this helper; the calling test records the failure and
    // runs on.
    ASSERT_TRUE(db().Write([&](Connection& c) { return Insert(c, record); }).has_value());
  }

  // An unfinished upload: the session row declares two chunks of 4 bytes, 8 in total, but only
  // chunk 0 lies on disk.
  void AddUploadSession(const std::string& id) {
    const UploadChunk row{.UploadID = id,
                          .ChunkIndex = -1,
                          .ChunkHash = "h",
                          .TotalChunks = 2,
                          .FileSize = 8,
                          .ChunkSize = 4,
                          .FileName = "big.iso"};
    ASSERT_TRUE(db().Write([&](Connection& c) { return Insert(c, row); }).has_value());
    WriteFile(dir_ / "share/data/2024/05/01" / id / "chunks" / id / "0.part", "abcd");
  }

  testing::TempDir backups_;
  // Initialized from backups_, so it must stay declared after it. The folder does not exist yet;
  // BackupData makes it.
  const fs::path target_ = backups_.path() / "monday";
};

TEST_F(BackupTest, CopiesTheDatabaseAsOfOneMomentAndTheFilesItNames) {
  // The fixed seed gives the same 307200 bytes on every run, arbitrary byte values included, so a
  // copy that treated content as text would show.
  std::mt19937 random(7);
  std::string binary(300 << 10, '\0');
  for (char& c : binary) c = static_cast<char>(random());
  AddShare("11111");
  AddShare("22222", "aaaa", "alpha");
  AddShare("33333", "bbbb", binary);
  AddShare("44444", "cccc", "deleted after the snapshot");
  AddUploadSession("dddd");
  WriteFile(dir_ / "local/notes/todo.txt", "operator's file");
  // This file and the half-written one below belong to no share and lie outside the local folder,
  // so neither may reach the backup.
  WriteFile(dir_ / ".uploads/stashly-upload-1", "a request body in progress");
  WriteFile(dir_ / "share/data/2024/05/01/aaaa/.stashly-0123.tmp", "half-written");
  WriteFile(dir_ / "initial-admin-password", "secret\n");
  // A row in a table the backup code never mentions, to show that the whole database is copied.
  Run({"INSERT INTO keyvalue (key, value) VALUES ('backup_test', 'kept')"});
  ::chmod((dir_ / "initial-admin-password").c_str(), 0600);

  Captured out;
  // The hook runs after the database is copied and before any stored file is, which imitates a
  // service at work: share 44444 loses its file and share 55555 arrives too late for the snapshot.
  const Result<BackupSummary> done = BackupData(dir_, target_, out.output(), [&] {
    fs::remove(dir_ / "share/data/2024/05/01/cccc/44444.bin");
    AddShare("55555", "eeee", "stored after the snapshot");
  });
  ASSERT_TRUE(done.has_value()) << done.error().message;

  // The snapshot holds four shares; 44444 is then dropped for its missing file, and 55555 was
  // never in it.
  EXPECT_EQ(done->shares, 3);
  EXPECT_THAT(Codes(target_ / "data/parcelhaven.db"), ElementsAre("11111", "22222", "33333"));
  std::map<std::string, std::string> copied = Tree(target_ / "data");
  // The database is checked by its rows, so it is taken out before the exact comparison of the
  // remaining files.
  ASSERT_EQ(copied.erase("parcelhaven.db"), 1u);
  EXPECT_EQ(copied, (std::map<std::string, std::string>{
                        {"share/data/2024/05/01/aaaa/22222.bin", "alpha"},
                        {"share/data/2024/05/01/bbbb/33333.bin", binary},
                        {"local/notes/todo.txt", "operator's file"},
                        {"initial-admin-password", "secret\n"},
                    }));
  EXPECT_EQ(fs::status(target_ / "data/initial-admin-password").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  // Exactly one warning: the late share 55555 must not cause any.
  EXPECT_THAT(out.warnings, ElementsAre(AllOf(HasSubstr("44444"), HasSubstr("no longer exists"))));
  EXPECT_THAT(out.progress.back(), HasSubstr("(100%)"));
  EXPECT_THAT(ReadFile(target_ / kBackupMarker), HasSubstr("shares: 3\n"));

  SQLite::Database copy((target_ / "data/parcelhaven.db").string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(copy.execAndGet("PRAGMA journal_mode").getString(), "delete");
  EXPECT_EQ(copy.execAndGet("SELECT count(*) FROM uploadchunk").getInt(), 0);
  EXPECT_EQ(copy.execAndGet("SELECT value FROM keyvalue WHERE key = 'backup_test'").getString(),
            "kept");
}

TEST_F(BackupTest, RefusesTargetsThatCouldMixWithOtherFiles) {
  WriteFile(backups_.path() / "used/old.txt", "x");
  WriteFile(backups_.path() / "a-file", "x");
  const struct {
    const char* name;
    fs::path data_root;
    fs::path target;
    const char* problem;
  } cases[] = {
      {"NotEmpty", dir_, backups_.path() / "used", "is not empty"},
      {"AFile", dir_, backups_.path() / "a-file", "is not a folder"},
      {"InsideTheDataFolder", dir_, dir_ / "local/backup", "lies inside"},
      {"NoDatabase", backups_.path() / "nothing", target_, "no database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Captured out;
    const Result<BackupSummary> done = BackupData(c.data_root, c.target, out.output());
    ASSERT_FALSE(done.has_value());
    EXPECT_THAT(done.error().message, HasSubstr(c.problem));
  }
  EXPECT_EQ(ReadFile(backups_.path() / "used/old.txt"), "x");
  EXPECT_FALSE(fs::exists(dir_ / "local/backup"));
}

TEST_F(BackupTest, RestorePutsTheBackupInPlaceAndKeepsWhatItReplaces) {
  AddShare("22222", "aaaa", "alpha");
  WriteFile(dir_ / "local/notes.txt", "operator's file");
  Captured out;
  ASSERT_TRUE(BackupData(dir_, target_, out.output()).has_value());
  // Includes the database's bytes, since a restore copies the file as it is.
  const std::map<std::string, std::string> backed_up = Tree(target_ / "data");

  testing::TempDir work;
  const fs::path data = work.path() / "data";
  // The order matters: the first round finds no data folder and creates it, and the second
  // replaces what the first left.
  for (const bool data_exists : {false, true}) {
    SCOPED_TRACE(data_exists ? "over an existing data folder" : "into an empty folder");
    // Not a valid database, which the in-use check accepts, so the restore goes ahead.
    if (data_exists) WriteFile(data / "parcelhaven.db", "the database it replaces");
    const Result<RestoreSummary> done = RestoreData(target_, data, out.output());
    ASSERT_TRUE(done.has_value()) << done.error().message;
    EXPECT_EQ(done->shares, 1);
    // Equality also shows that nothing of the replaced folder was mixed in.
    EXPECT_EQ(Tree(data), backed_up);
    EXPECT_EQ(fs::status(data).permissions(), static_cast<fs::perms>(0755));
    if (data_exists) {
      EXPECT_THAT(done->previous.string(), HasSubstr("data.before-restore-"));
      EXPECT_EQ(ReadFile(done->previous / "parcelhaven.db"), "the database it replaces");
    } else {
      EXPECT_TRUE(done->previous.empty());
    }
    EXPECT_FALSE(fs::exists(work.path() / "data.restoring"));
  }
}

TEST_F(BackupTest, RestoreRefusesUnfinishedBackupsAndADatabaseInUse) {
  AddShare("22222", "aaaa", "alpha");
  Captured out;
  ASSERT_TRUE(BackupData(dir_, target_, out.output()).has_value());
  const fs::path unfinished = backups_.path() / "unfinished";
  fs::copy(target_, unfinished, fs::copy_options::recursive);
  fs::remove(unfinished / kBackupMarker);
  const fs::path damaged = backups_.path() / "damaged";
  fs::copy(target_, damaged, fs::copy_options::recursive);
  // The marker stays, so this copy passes the check for a finished backup and is refused only when
  // its database is read.
  WriteFile(damaged / "data/parcelhaven.db", std::string(4096, 'x'));
  const std::map<std::string, std::string> live = Tree(dir_);

  const struct {
    const char* name;
    fs::path backup;
    const char* problem;
  } cases[] = {
      {"Unfinished", unfinished, "not a finished backup"},
      {"Damaged", damaged, "database"},
      // The fixture holds the data folder's database open, as a running service does.
      {"InUse", target_, "in use"},
  };
  // The backup is checked before the live database, so the first two cases fail there even though
  // dir_ is in use as well; only the third reaches the in-use check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<RestoreSummary> done = RestoreData(c.backup, dir_, out.output());
    ASSERT_FALSE(done.has_value());
    EXPECT_THAT(done.error().message, HasSubstr(c.problem));
    // A refused restore must leave the live folder's files byte for byte as they were.
    EXPECT_EQ(Tree(dir_), live);
  }
}

}  // namespace
}  // namespace stashly
