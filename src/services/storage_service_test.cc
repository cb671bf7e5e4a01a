/*
 * Checks StorageService against real files below a data root inside the fixture's directory,
 * comparing what it returns with what then lies on the disk. StorageFixture builds the service
 * once the database fixture has its settings, and gives it a clock that reads now_, so a test
 * moves time by assigning that field. The parameterised tests cover whole files, download keys and
 * copying; the ChunkStorageTest ones cover chunked uploads, where chunks are saved, optionally
 * merged ahead, merged and then cleaned. Cases in one loop share a save path, so cleaning up at
 * the end of a round is part of the order they need.
 */
#include "services/storage_service.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/app_settings.h"
#include "config/test_settings.h"
#include "models/schema.h"
#include "models/test_database.h"
#include "utils/codes.h"

namespace stashly {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::StartsWith;

// A file that cannot be opened reads as an empty string, so a test expecting empty content must
// check existence separately.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates an existing file but makes no directories, and a failed write goes unreported.
void WriteFile(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// The names in `dir`, sorted.
std::vector<std::string> Entries(const fs::path& dir) {
  // A directory that cannot be read gives an empty list rather than an exception. Hidden names are
  // included, so a leftover ".stashly-" temporary file makes an exact ElementsAre fail.
  std::vector<std::string> names;
  std::error_code error;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, error)) {
    names.push_back(e.path().filename().string());
  }
  // Directory iteration has no defined order, and ElementsAre compares in order.
  std::sort(names.begin(), names.end());
  return names;
}

// The mask can only be read by setting it, so it is 0 for a moment and then put back. The mask
// belongs to the whole process: a file created by another thread in between would get wider
// permissions.
mode_t Umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type bits: a regular file's 0100644 becomes 0644.
  return st.st_mode & 07777;
}

// Supplies a StorageService over the database fixture's settings, with a root and a clock that the
// tests control.
class StorageFixture : public SettingsDatabaseTest {
 protected:
  void SetUp() override {
    SettingsDatabaseTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function. Without this check the
    // next lines would go on to dereference settings_.
    if (HasFatalFailure()) return;
    root_ = dir_ / "data";
    // The lambda reads now_ at each call, so a later assignment to now_ takes effect without
    // rebuilding the service.
    storage_.emplace(*settings_, root_, [this] { return now_; });
  }

  StorageService& storage() { return *storage_; }

  fs::path root_;
  // Lies in key period 1730 (1,730,808,000 / 1,000,000), 192,000 seconds before the next one, so
  // tests that leave it alone stay inside one period.
  Instant now_{seconds{1'730'808'000}};
  // Optional because the service needs settings_, which it keeps by reference and which is
  // dereferenced only after the base SetUp.
  std::optional<StorageService> storage_;
};

class StorageServiceTest : public OnBothEngines<StorageFixture> {};

// TEST_P bodies run only for parameters that an instantiation of their suite supplies.
INSTANTIATE_ON_BOTH_ENGINES(StorageServiceTest);

TEST_P(StorageServiceTest, SaveFileCreatesDirectoriesAndLeavesOnlyTheFile) {
  const std::string path = "share/data/2024/11/05/0123abcd/report.pdf";
  const Result<void> saved = storage().SaveFile("%PDF-1.7 content", path);
  ASSERT_TRUE(saved.has_value()) << saved.error().message;

  EXPECT_EQ(ReadFile(root_ / path), "%PDF-1.7 content");
  EXPECT_THAT(Entries(root_ / "share/data/2024/11/05/0123abcd"), ElementsAre("report.pdf"));
  // The expected modes follow the mask of the running process: 0644 stays 0644 under 022 and
  // becomes 0600 under 077.
  EXPECT_EQ(ModeOf(root_ / path), 0644 & ~Umask());
  EXPECT_EQ(ModeOf(root_ / "share/data/2024/11/05/0123abcd"), 0755 & ~Umask());
  EXPECT_EQ(ModeOf(root_ / "share"), 0755 & ~Umask());
}

TEST_P(StorageServiceTest, SaveFileReplacesAnExistingFile) {
  // The first version is longer on purpose: overwriting it in place without truncating would leave
  // "second longer first version".
  ASSERT_TRUE(storage().SaveFile("a much longer first version", "dir/name.txt").has_value());
  ASSERT_TRUE(storage().SaveFile("second", "dir/name.txt").has_value());
  EXPECT_EQ(ReadFile(root_ / "dir/name.txt"), "second");
  EXPECT_THAT(Entries(root_ / "dir"), ElementsAre("name.txt"));
}

TEST_P(StorageServiceTest, SaveFileWithPutsTheContentInPlaceThroughATemporaryName) {
  fs::path seen;
  const Result<void> saved =
      storage().SaveFileWith("a/b/file.bin", [&](const fs::path& destination) -> Result<void> {
        seen = destination;
        // EXPECT rather than ASSERT, because ASSERT returns without a value, which a lambda
        // returning Result<void> does not allow.
        EXPECT_FALSE(fs::exists(root_ / "a/b/file.bin")) << "written under the final name";
        WriteFile(destination, "moved bytes");
        return {};
      });
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  // The temporary name has to be in the target's own directory, since a rename cannot cross file
  // systems.
  EXPECT_EQ(seen.parent_path(), root_ / "a/b");
  EXPECT_NE(seen.filename(), "file.bin");
  EXPECT_EQ(ReadFile(root_ / "a/b/file.bin"), "moved bytes");
  EXPECT_THAT(Entries(root_ / "a/b"), ElementsAre("file.bin"));
}

TEST_P(StorageServiceTest, FailedWriteLeavesNoFileAndKeepsAnOlderOne) {
  ASSERT_TRUE(storage().SaveFile("old", "dir/kept.txt").has_value());
  const Result<void> failed =
      storage().SaveFileWith("dir/kept.txt", [](const fs::path& destination) -> Result<void> {
        // Leaves a partial file before failing, so the test sees both that the temporary file is
        // removed and that the older target is untouched.
        WriteFile(destination, "half of the new");
        return Error{"read upload: connection reset"};
      });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "read upload: connection reset");
  EXPECT_EQ(ReadFile(root_ / "dir/kept.txt"), "old");
  EXPECT_THAT(Entries(root_ / "dir"), ElementsAre("kept.txt"));
}

TEST_P(StorageServiceTest, SaveFileReportsADirectoryThatCannotBeMade) {
  ASSERT_TRUE(storage().SaveFile("x", "blocker").has_value());  // a file where a folder must go
  const Result<void> failed = storage().SaveFile("content", "blocker/inner/name.txt");
  ASSERT_FALSE(failed.has_value());
  // The message has to name the path in the way, not just say that saving failed.
  EXPECT_THAT(failed.error().message, HasSubstr("blocker"));
  EXPECT_EQ(ReadFile(root_ / "blocker"), "x");
}

TEST_P(StorageServiceTest, DeleteFileRemovesTheFileAndKeepsItsFolder) {
  const FileCodes record{.UUIDFileName = "a.txt", .FilePath = "share/data/2024/11/05/id1"};
  ASSERT_TRUE(storage().SaveFile("bytes", record.FullFilePath()).has_value());
  storage().DeleteFile(record);
  EXPECT_FALSE(fs::exists(root_ / record.FullFilePath()));
  EXPECT_TRUE(fs::is_directory(root_ / record.FilePath));
  storage().DeleteFile(record);  // already gone: nothing to report
}

TEST_P(StorageServiceTest, GetFileReaderOpensAStoredFile) {
  ASSERT_TRUE(storage().SaveFile("twelve bytes", "dir/f.txt").has_value());
  Result<FileReader> reader = storage().GetFileReader("dir/f.txt");
  ASSERT_TRUE(reader.has_value()) << reader.error().message;
  EXPECT_EQ(reader->size, 12);
  char buffer[32];
  // Asks for 32 bytes and gets 12, so the descriptor starts at the beginning of the file and ends
  // with its content.
  EXPECT_EQ(::read(reader->fd.get(), buffer, sizeof buffer), 12);
  EXPECT_EQ(std::string_view(buffer, 12), "twelve bytes");
}

TEST_P(StorageServiceTest, GetFileReaderRefusesWhatIsNotAStoredFile) {
  ASSERT_TRUE(storage().SaveFile("x", "dir/f.txt").has_value());
  // "dir" exists and a directory can be opened read-only, so the check for a regular file has to
  // refuse it. "/" and "" both come down to the data root, because leading slashes are ignored.
  for (const char* path : {"dir/missing.txt", "dir", "/", ""}) {
    SCOPED_TRACE(path);
    const Result<FileReader> reader = storage().GetFileReader(path);
    EXPECT_FALSE(reader.has_value());
  }
}

TEST_P(StorageServiceTest, LocalDirIsInsideTheDataRoot) {
  EXPECT_EQ(storage().GetLocalDir(), root_ / "local");
}

// A key is made at `first` and tried at `second`; `equal` says whether it must still hold.
struct KeyCase {
  const char* name;
  Instant first;
  Instant second;
  bool equal;
};

TEST_P(StorageServiceTest, DownloadKeyHoldsForOnePeriod) {
  const FileCodes record{.ID = 7, .Code = "12345", .UUIDFileName = "a.txt", .FilePath = "p"};
  const Instant boundary{seconds{2'000'000'000}};
  // The boundary is the start of period 2000. A million seconds earlier and one millisecond
  // earlier both divide to 1999, so that pair agrees. The last row's instants are only 1,000
  // seconds apart but fall in 1999 and 2000: validity runs to the period's end, not for a fixed
  // time after the key was made.
  const KeyCase cases[] = {
      {"SameInstant", boundary, boundary, true},
      {"StartAndEndOfOnePeriod", boundary - seconds{1'000'000}, boundary - milliseconds{1}, true},
      {"JustBeforeAndJustAfterABoundary", boundary - milliseconds{1}, boundary, false},
      {"ThousandSecondsApartAcrossABoundary", boundary - seconds{500}, boundary + seconds{500},
       false},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    now_ = c.first;
    const std::string first = storage().GetSelectToken(record);
    EXPECT_THAT(first, MatchesRegex("[0-9a-f]{64}"));
    now_ = c.second;
    EXPECT_EQ(storage().GetSelectToken(record) == first, c.equal);
    EXPECT_EQ(storage().IsSelectTokenFor(first, record), c.equal);
    EXPECT_EQ(storage().IsSelectTokenForCode(first, record.Code), c.equal);
  }
}

// A key proves its code for any share that holds it, and serves only the share it was made for.
TEST_P(StorageServiceTest, DownloadKeyCoversTheCodeAndTheRecord) {
  const FileCodes record{.ID = 7, .Code = "12345", .UUIDFileName = "a.txt", .FilePath = "p/u1"};
  const std::string key = storage().GetSelectToken(record);
  struct Case {
    const char* name;
    FileCodes other;
    bool same_code;
  };
  // The rows change the two halves separately. With the same code and period the first 32 digits
  // stay equal, so the code check passes while a new id or path changes the second half. In the
  // last row only the code differs, and both checks must fail.
  const Case cases[] = {
      {"NewShareWithTheCode",
       {.ID = 8, .Code = "12345", .UUIDFileName = "b.txt", .FilePath = "p/u2"},
       true},
      {"SameIdOtherFile",
       {.ID = 7, .Code = "12345", .UUIDFileName = "a.txt", .FilePath = "p/u2"},
       true},
      {"OtherCode", {.ID = 7, .Code = "12346", .UUIDFileName = "a.txt", .FilePath = "p/u1"}, false},
  };
  EXPECT_TRUE(storage().IsSelectTokenFor(key, record));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(storage().GetSelectToken(c.other), key);
    EXPECT_FALSE(storage().IsSelectTokenFor(key, c.other));
    EXPECT_EQ(storage().IsSelectTokenForCode(key, c.other.Code), c.same_code);
  }
  // key.substr(0, 32) is the complete, genuine code half and key + "0" begins with the genuine
  // key, so comparing only the shorter length would accept them.
  for (const std::string& forged :
       {std::string(), std::string(64, '0'), key.substr(0, 32), key.substr(0, 63), key + "0"}) {
    SCOPED_TRACE(forged);
    EXPECT_FALSE(storage().IsSelectTokenFor(forged, record));
  }
}

// Keys come from the stored download secret alone: the administrator password plays no part,
// and the key of the old scheme (a digest over the code, the period and the password) fails.
TEST_P(StorageServiceTest, DownloadKeyComesFromTheDownloadSecret) {
  const FileCodes record{.ID = 7, .Code = "12345", .UUIDFileName = "a.txt", .FilePath = "p"};
  const std::string key = storage().GetSelectToken(record);
  settings_->UpdateConfig(boost::json::object{{"admin_token", "Changed-Pass-2"}});
  EXPECT_EQ(storage().GetSelectToken(record), key);
  // Integer division gives 1730, the period of now_. The old-style key thus has the right code and
  // period, and only the way it is made can get it refused.
  const int64_t period = 1'730'808'000 / kDownloadKeyPeriodSeconds;
  EXPECT_FALSE(storage().IsSelectTokenForCode(
      SHA256("12345" + std::to_string(period) + "dlk" + "Admin-Pass-1"), "12345"));

  // A restart over the same database keeps the secret; a database without one draws another.
  const AppSettings restarted(db(), "Admin-Pass-1");
  EXPECT_EQ(StorageService(restarted, root_, [this] { return now_; }).GetSelectToken(record), key);
  Run({"DELETE FROM keyvalue WHERE key = 'download_secret'"});
  const AppSettings fresh(db(), "Admin-Pass-1");
  // settings_ was set up before the row was deleted and is expected to keep its secret, so a
  // difference shows that `fresh` drew its own.
  EXPECT_NE(fresh.DownloadSecret(), settings_->DownloadSecret());
  EXPECT_FALSE(
      StorageService(fresh, root_, [this] { return now_; }).IsSelectTokenForCode(key, "12345"));
}

TEST_P(StorageServiceTest, FileUrlCarriesKeyAndCode) {
  const FileCodes record{.ID = 3, .Code = "AB12Z"};
  // Both keys are made at the same now_, so the comparison cannot straddle a period boundary.
  EXPECT_EQ(storage().GetFileUrl(record),
            "/share/download?key=" + storage().GetSelectToken(record) + "&code=AB12Z");
}

TEST_P(StorageServiceTest, CopyFileContentsCopiesFromTheCurrentPosition) {
  std::string content;
  // Builds at least 1,048,583 bytes of "0,1,2,...", so a block that is lost, repeated or swapped
  // changes the text.
  for (int i = 0; content.size() < (1 << 20) + 7; ++i) content += std::to_string(i) + ",";
  WriteFile(dir_ / "source", content);
  // Differs from the 0644 expected of the copy, which shows that the source's mode is not carried
  // over.
  ASSERT_EQ(::chmod((dir_ / "source").c_str(), 0600), 0);
  const UniqueFd source(::open((dir_ / "source").c_str(), O_RDONLY));
  ASSERT_TRUE(source.valid());
  // Position 3 is the comma after "1", so the copy must begin with ",2,".
  ASSERT_EQ(::lseek(source.get(), 3, SEEK_SET), 3);

  const Result<void> copied = CopyFileContents(source.get(), dir_ / "copy");
  ASSERT_TRUE(copied.has_value()) << copied.error().message;
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of a megabyte.
  EXPECT_TRUE(ReadFile(dir_ / "copy") == content.substr(3));
  EXPECT_EQ(ModeOf(dir_ / "copy"), 0644 & ~Umask());
}

}  // namespace
}  // namespace stashly

namespace stashly {
namespace {

// Chunks live in files only: these run on SQLite.
class ChunkStorageTest : public StorageFixture {
 protected:
  // Serves both as the last directory of the save path and as the name of the chunk directory.
  static constexpr std::string_view kId = "0123456789abcdef0123456789abcdef";
  const std::string save_path_ = "share/data/2024/11/05/" + std::string(kId) + "/a.bin";
  // Spelled out by hand instead of calling getChunkDir, so that the test of that method compares
  // two independent results.
  fs::path ChunkDir() const { return root_ / "share/data/2024/11/05" / kId / "chunks" / kId; }
};

TEST_F(ChunkStorageTest, ChunkDirLiesBesideTheMergedFile) {
  EXPECT_EQ(storage().getChunkDir(kId, save_path_), ChunkDir());
  // A save path without a "/" stands as the directory itself.
  EXPECT_EQ(storage().getChunkDir(kId, "a.bin"), root_ / "a.bin" / "chunks" / kId);
}

TEST_F(ChunkStorageTest, MergeConcatenatesAndHashesInOnePass) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
  };
  // With no chunks, the merge must still produce a file, though an empty one, and no SaveChunk has
  // made its directories beforehand. The empty middle chunk must not end the merge early: the
  // result is "abcdefg".
  const Case cases[] = {
      {"NoChunks", {}},
      {"ThreeChunks", {"abc", "", "defg"}},
      {"LargerThanTheBuffer", {std::string(5 << 20, 'x'), "tail"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string whole;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      ASSERT_TRUE(storage().SaveChunk(kId, static_cast<int64_t>(i), c.chunks[i], save_path_));
      whole += c.chunks[i];
    }
    const UploadChunk session{.TotalChunks = static_cast<int64_t>(c.chunks.size())};
    const Result<MergedFile> merged = storage().MergeChunks(kId, session, save_path_);
    ASSERT_TRUE(merged.has_value()) << merged.error().message;
    EXPECT_EQ(merged->path, root_ / save_path_);
    EXPECT_EQ(merged->hash, SHA256(whole));
    EXPECT_TRUE(ReadFile(merged->path) == whole);
    EXPECT_FALSE(fs::exists(MergeTempPath((root_ / save_path_).parent_path(), kId)));
    // Removes this round's chunks before the next case stores its own under the same id. The
    // merged file stays and is replaced by the next merge.
    storage().CleanChunks(kId, save_path_);
  }
}

TEST_F(ChunkStorageTest, FailedMergeLeavesNoFile) {
  ASSERT_TRUE(storage().SaveChunk(kId, 0, "abc", save_path_));
  // Two chunks are announced but only chunk 0 is stored, so the merge fails after it has already
  // had content to write. The error must name the missing file, 1.part.
  const Result<MergedFile> merged =
      storage().MergeChunks(kId, UploadChunk{.TotalChunks = 2}, save_path_);
  ASSERT_FALSE(merged.has_value());
  EXPECT_THAT(merged.error().message, HasSubstr("1.part"));
  EXPECT_FALSE(fs::exists(root_ / save_path_));
  EXPECT_FALSE(fs::exists(MergeTempPath((root_ / save_path_).parent_path(), kId)));
}

// A merge continues what was merged ahead only while the temporary file is as that left it.
TEST_F(ChunkStorageTest, MergeContinuesWhatWasMergedAheadOrStartsOver) {
  const fs::path temp = MergeTempPath((root_ / save_path_).parent_path(), kId);
  struct Case {
    const char* name;
    std::function<void()> meanwhile;  // after chunks 0 and 1 were merged ahead
    std::string merged;               // what the merged file holds in the end
  };
  const Case cases[] = {
      // Only what follows the merged part is read again: a change to chunk 0 is not seen.
      {"Untouched", [&] { WriteFile(ChunkDir() / "0.part", "ABC"); }, "abcdefghi"},
      {"TemporaryFileWrittenTo",
       [&] {
         // Grows the file from 6 to 7 bytes, so its size no longer matches the stamp.
         std::ofstream(temp, std::ios::binary | std::ios::app) << "x";
       },
       "abcdefghi"},
      {"TemporaryFileReplaced",
       [&] {
         // The replacement also has 6 bytes, so size cannot give it away; the inode or the
         // modification time has to.
         fs::remove(temp);
         WriteFile(temp, "ABCDEF");
       },
       "abcdefghi"},
      {"TemporaryFileRemoved", [&] { fs::remove(temp); }, "abcdefghi"},
  };
  const UploadChunk session{.TotalChunks = 3};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> chunks = {"abc", "def", "ghi"};
    for (size_t i = 0; i < chunks.size(); ++i) {
      ASSERT_TRUE(storage().SaveChunk(kId, static_cast<int64_t>(i), chunks[i], save_path_));
    }
    MergeAhead ahead;
    // The first call creates the temporary file from chunk 0 and the second appends chunk 1,
    // leaving next_index at 2 and 6 bytes written.
    ASSERT_TRUE(storage().MergeNextChunk(kId, save_path_, ahead));
    ASSERT_TRUE(storage().MergeNextChunk(kId, save_path_, ahead));
    EXPECT_EQ(ahead.next_index, 2);
    EXPECT_EQ(ReadFile(temp), "abcdef");
    c.meanwhile();
    // Skipped for the untouched file, where the call would succeed and append chunk 2, leaving
    // MergeChunks nothing to continue with.
    if (std::string_view(c.name) != "Untouched") {
      MergeAhead stale = std::move(ahead);
      EXPECT_FALSE(storage().MergeNextChunk(kId, save_path_, stale));
      // Hands the state that was just refused to MergeChunks, which must reject it too and start
      // over from chunk 0.
      ahead = std::move(stale);
    }
    const Result<MergedFile> merged = storage().MergeChunks(kId, session, save_path_, &ahead);
    ASSERT_TRUE(merged.has_value()) << merged.error().message;
    EXPECT_EQ(ReadFile(merged->path), c.merged);
    // In the untouched case 0.part now holds "ABC", yet the hash is that of "abcdefghi": the
    // digest carried in `ahead` is continued, not recomputed from the chunks.
    EXPECT_EQ(merged->hash, SHA256(c.merged));
    // Counts the whole file, the 6 bytes merged ahead as well as the 3 read now.
    EXPECT_EQ(merged->size, 9);
    EXPECT_FALSE(fs::exists(temp));
    storage().CleanChunks(kId, save_path_);
  }
}

TEST_F(ChunkStorageTest, CleanChunksRemovesTheChunksFolderOnlyWhenEmpty) {
  ASSERT_TRUE(storage().SaveChunk(kId, 0, "abc", save_path_));
  // Stands for another upload's chunk directory under the same "chunks" folder, which must survive
  // this upload's cleaning.
  const fs::path other = ChunkDir().parent_path() / "other";
  fs::create_directories(other);
  storage().CleanChunks(kId, save_path_);
  EXPECT_FALSE(fs::exists(ChunkDir()));
  EXPECT_TRUE(fs::exists(other));
  fs::remove(other);
  // The upload's own directory is already gone by now; the call must still go on to remove the
  // "chunks" folder, which has become empty.
  storage().CleanChunks(kId, save_path_);
  EXPECT_FALSE(fs::exists(ChunkDir().parent_path()));
  // Cleaning stops at "chunks": the directory above it, where the merged file would lie, is kept
  // even when empty.
  EXPECT_TRUE(fs::exists(ChunkDir().parent_path().parent_path()));
}

}  // namespace
}  // namespace stashly
