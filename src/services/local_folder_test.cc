/*
 * Exercises listing and removal in a real temporary folder. The listing test fixes the time zone
 * and the modification times so that exact texts can be compared; the removal test runs a table of
 * names against one folder and checks after every case that files out of reach are still there.
 */
#include "services/local_folder.h"

#include <fstream>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "scoped_tz.h"
#include "temp_dir.h"

namespace stashly {
namespace {

namespace fs = std::filesystem;
using ::stashly::testing::ScopedTz;
using ::stashly::testing::TempDir;

// The stream is a temporary, so the file is closed, and its content written, when the statement
// ends.
void Write(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Sets a file's modification time to `unix_seconds`.
void Touch(const fs::path& path, time_t unix_seconds) {
  // utimensat() takes the access time first and the modification time second.
  const struct timespec times[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class LocalFolderTest : public ::testing::Test {
 protected:
  TempDir temp_;
  // Initialised from temp_, so it must be declared after it. Neither "data" nor "local" exists
  // until a test or ListLocalFiles makes them.
  const fs::path local_ = temp_.path() / "data" / "local";
};

TEST_F(LocalFolderTest, CreatesAMissingFolderAndListsNothing) {
  EXPECT_TRUE(ListLocalFiles(local_).empty());
  EXPECT_TRUE(fs::is_directory(local_));
}

TEST_F(LocalFolderTest, ListsFilesByNameSkippingFolders) {
  // In a POSIX zone text the sign counts westward, so "CST-8" is eight hours ahead of UTC:
  // 23:59:59 on 31 December becomes 07:59:59 on 1 January.
  const ScopedTz zone("CST-8");
  fs::create_directories(local_ / "dir");
  Write(local_ / "b.txt", "abc");
  Write(local_ / "a.txt", "");
  Write(local_ / "Z", "1234567");
  Write(local_ / "报告 1.pdf", "pdf");
  fs::create_directory_symlink(local_ / "dir", local_ / "link-to-dir");
  fs::create_symlink(local_ / "gone", local_ / "broken-link");
  Touch(local_ / "b.txt", 1714521600);  // 2024-05-01 00:00:00 UTC
  Touch(local_ / "a.txt", 1704067199);  // 2023-12-31 23:59:59 UTC

  const std::vector<LocalFile> files = ListLocalFiles(local_);
  // Seven entries were made; the folder, the link to it and the broken link drop out.
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].file, "Z");
  EXPECT_EQ(files[0].size, 7);
  EXPECT_EQ(files[1].file, "a.txt");
  EXPECT_EQ(files[1].ctime, "2024-01-01 07:59:59");
  EXPECT_EQ(files[1].size, 0);
  EXPECT_EQ(files[2].file, "b.txt");
  EXPECT_EQ(files[2].ctime, "2024-05-01 08:00:00");
  EXPECT_EQ(files[2].size, 3);
  // UTF-8 bytes of non-ASCII characters are above every ASCII byte, so this name sorts last.
  EXPECT_EQ(files[3].file, "报告 1.pdf");
}

TEST_F(LocalFolderTest, RemovesOnlyPlainEntriesOfTheFolder) {
  fs::create_directories(local_ / "sub");
  fs::create_directories(local_ / "empty");
  Write(local_ / "sub" / "inner.txt", "x");
  Write(local_ / "file.txt", "x");
  Write(temp_.path() / "data" / "outside.txt", "x");
  struct Case {
    const char* name;
    std::string entry;
    bool removed;
    fs::path gone;  // checked when removed; otherwise every file above must remain
  };
  const Case cases[] = {
      {"Empty", "", false, {}},
      {"Dot", ".", false, {}},
      {"DotDot", "..", false, {}},
      {"ClimbsOut", "../outside.txt", false, {}},
      {"IntoSubFolder", "sub/inner.txt", false, {}},
      {"Backslash", "..\\outside.txt", false, {}},
      {"Absolute", (temp_.path() / "data" / "outside.txt").string(), false, {}},
      {"Missing", "missing.txt", false, {}},
      {"FolderNotEmpty", "sub", false, {}},
      {"File", "file.txt", true, local_ / "file.txt"},
      {"EmptyFolder", "empty", true, local_ / "empty"},
  };
  // The cases share one folder and run in order, so a removal stays in effect for the cases after
  // it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RemoveLocalEntry(local_, c.entry), c.removed);
    if (c.removed) {
      EXPECT_FALSE(fs::exists(c.gone));
    }
    EXPECT_TRUE(fs::exists(temp_.path() / "data" / "outside.txt"));
    EXPECT_TRUE(fs::exists(local_ / "sub" / "inner.txt"));
  }
}

}  // namespace
}  // namespace stashly
