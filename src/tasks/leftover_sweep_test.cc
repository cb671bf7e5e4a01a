/*
 * Runs the sweep over a real folder tree and database on both engines, and checks which paths
 * survive. SetUp stores the records and the upload session that make some paths count as used; the
 * main test then creates a file per case and sweeps twice, first with a margin that protects
 * everything, then with none. A separate test takes the folder lock twice.
 */
#include "tasks/leftover_sweep.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "config/test_settings.h"
#include "models/database.h"
#include "models/file_codes.h"
#include "models/upload_chunk.h"

namespace stashly {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;

constexpr std::string_view kDay = "share/data/2024/11/05/";
// The letters a, b and c are hex digits, so all three ids pass as identifiers and their folders
// are really searched.
const std::string kShareId(32, 'a');
const std::string kLiveUpload(32, 'b');
const std::string kGoneUpload(32, 'c');

class LeftoverSweepTest : public OnBothEngines<SettingsDatabaseTest> {
 protected:
  void SetUp() override {
    SettingsDatabaseTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so this stops before an
    // unusable database is touched.
    if (HasFatalFailure()) return;
    root_ = dir_ / "data";
    AddRecord("", kShareId, "report.pdf");
    AddRecord("archive/", kShareId, "kept.bin");
    AddRecord("local/", kShareId, "listed.pdf");  // a storage_path that points into "local"
    // This one row is enough to make the upload count as live; kGoneUpload gets none.
    const UploadChunk session{.UploadID = kLiveUpload, .ChunkIndex = -1, .FileName = "big.iso"};
    ASSERT_TRUE(db().Write([&](Connection& c) { return Insert(c, session); }).has_value());
  }

  void AddRecord(const std::string& prefix, const std::string& id, const std::string& name) {
    // The code is the first five characters of the name, so the names in SetUp must differ there:
    // "repor", "kept." and "liste".
    const FileCodes record{.Code = name.substr(0, 5),
                           .UUIDFileName = name,
                           .FilePath = prefix + std::string(kDay) + id};
    ASSERT_TRUE(db().Write([&](Connection& c) { return Insert(c, record); }).has_value());
  }

  void Touch(const std::string& relative) {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete before any
    // sweep looks at it.
    std::ofstream(path) << "x";
  }

  Instant Now() const {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }

  fs::path root_;
};

INSTANTIATE_ON_BOTH_ENGINES(LeftoverSweepTest);

struct LeftoverCase {
  const char* name;
  std::string path;  // below the data root
  bool removed;      // by a sweep without margin
};

TEST_P(LeftoverSweepTest, RemovesLeftoversAndNothingElse) {
  const std::string share = std::string(kDay) + kShareId + "/";
  const std::string live = std::string(kDay) + kLiveUpload + "/";
  const std::string gone = std::string(kDay) + kGoneUpload + "/";
  // Each removable case has a close neighbour that must stay, so a rule that is too wide fails as
  // surely as one that is too narrow. "mine.pdf" has no record, yet it stays because the "local/"
  // prefix is refused although a record names it.
  const LeftoverCase cases[] = {
      {"RecordedFile", share + "report.pdf", false},
      {"RecordedFileUnderAnotherPrefix", "archive/" + share + "kept.bin", false},
      {"UnrecordedFile", share + "other.pdf", true},
      {"UnrecordedFileUnderAnotherPrefix", "archive/" + share + "stray.bin", true},
      {"WriteTemporary", share + ".stashly-0123456789abcdef0123456789abcdef.tmp", true},
      {"MergeTemporary", live + ".stashly-" + kLiveUpload + ".merging", true},
      {"OldStyleMergeTemporary", live + "big.iso.merging", true},
      {"MergedFileOfALiveUpload", live + "big.iso", true},
      {"ChunkOfALiveUpload", live + "chunks/" + kLiveUpload + "/0.part", false},
      {"TemporaryChunkOfALiveUpload", live + "chunks/" + kLiveUpload + "/.stashly-x.tmp", true},
      {"ChunkOfAnUploadWithoutRows", gone + "chunks/" + kGoneUpload + "/0.part", true},
      {"SpillFile", ".uploads/stashly-upload-Ab12Cd", true},
      {"OtherFileInTheSpillFolder", ".uploads/notes.txt", false},
      {"Database", "parcelhaven.db", false},
      {"LocalFolder", "local/" + share + "mine.pdf", false},
      {"OutsideTheLayout", "share/data/2024/11/05/loose.txt", false},
      {"FolderNotNamedByAnIdentifier", "share/data/2024/11/05/mine/x.txt", false},
  };
  for (const LeftoverCase& c : cases) Touch(c.path);
  // Slashes on both ends check that the setting is reduced to the same "archive/" prefix the
  // record gives.
  settings_->UpdateConfig({{"storage_path", "/archive/"}});

  // Beside a running server, fresh files are never touched.
  SweepLeftovers(db(), *settings_, root_, root_ / ".uploads", Now(), hours(6));
  for (const LeftoverCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(fs::exists(root_ / c.path));
  }

  // The first sweep removed nothing, so this one meets the same tree. With no margin the cutoff is
  // the present moment, and every file written above lies before it.
  SweepLeftovers(db(), *settings_, root_, root_ / ".uploads", Now(), hours(0));
  for (const LeftoverCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(root_ / c.path), !c.removed);
  }
  // The table looks at the chunk file only; this shows that its folder went as well.
  EXPECT_FALSE(fs::exists(root_ / gone / "chunks" / kGoneUpload));
}

TEST_P(LeftoverSweepTest, SecondLockOnTheFolderIsRefused) {
  fs::create_directories(root_);
  const UniqueFd first = LockFolder(root_);
  ASSERT_TRUE(first.valid());
  // flock treats each open of the folder separately, so the second attempt is refused even within
  // one process, as long as `first` is alive.
  EXPECT_FALSE(LockFolder(root_).valid());
  EXPECT_TRUE(fs::is_empty(root_));
}

}  // namespace
}  // namespace stashly
