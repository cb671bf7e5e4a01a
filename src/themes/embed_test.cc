/*
 * Checks that unpacking a theme bundle produces the right files, contents and modes on a real
 * disk. The fixture packs a four-entry archive, parses it into a bundle and gives each test a
 * temporary directory. The tests then extract into a missing, a partly filled, a blocked or an
 * empty target and read the result back through Slurp and Mode.
 */
#include "themes/embed.h"

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "temp_dir.h"
#include "themes/bundle_writer.h"

namespace stashly {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A file that cannot be opened reads as an empty string, so a missing file fails the comparisons
// with non-empty text below.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

mode_t Mode(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class ExtractThemesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The umask is process-wide and trims the modes of new files. With 022, both 0755 and 0644
    // come through whole, while a stricter mask such as 077 would turn 0755 into 0700; TearDown
    // puts the old one back.
    old_umask_ = ::umask(022);
    Result<ThemeBundle> parsed = ThemeBundle::Parse(archive_);
    ASSERT_TRUE(parsed);
    bundle_ = std::move(*parsed);
  }
  void TearDown() override { ::umask(old_umask_); }

  const std::string archive_ = PackBundle({{.path = "2024", .directory = true},
                                           {.path = "2024/assets", .directory = true},
                                           {.path = "2024/assets/app.js", .data = "run()"},
                                           {.path = "2024/index.html", .data = "<p>page</p>"}});
  ThemeBundle bundle_;
  mode_t old_umask_ = 0;
  testing::TempDir dir_;
};

TEST_F(ExtractThemesTest, WritesEveryEntryWithItsMode) {
  const fs::path themes = dir_.path() / "themes";
  ASSERT_TRUE(extractEmbeddedThemes(bundle_, themes));
  EXPECT_EQ(Slurp(themes / "2024" / "index.html"), "<p>page</p>");
  EXPECT_EQ(Slurp(themes / "2024" / "assets" / "app.js"), "run()");
  EXPECT_EQ(Mode(themes), 0755);
  EXPECT_EQ(Mode(themes / "2024" / "assets"), 0755);
  EXPECT_EQ(Mode(themes / "2024" / "index.html"), 0644);
}

TEST_F(ExtractThemesTest, ReplacesTheContentOfAnExistingFile) {
  const fs::path themes = dir_.path() / "themes";
  fs::create_directories(themes / "2024");
  // The old text is longer than the new page, so a write that did not truncate would leave its
  // tail behind.
  std::ofstream(themes / "2024" / "index.html") << "an older and much longer page";
  ASSERT_TRUE(extractEmbeddedThemes(bundle_, themes));
  EXPECT_EQ(Slurp(themes / "2024" / "index.html"), "<p>page</p>");
}

TEST_F(ExtractThemesTest, StopsAtTheFirstFailure) {
  const fs::path themes = dir_.path() / "themes";
  std::ofstream(themes) << "not a directory";
  const Result<void> extracted = extractEmbeddedThemes(bundle_, themes);
  ASSERT_FALSE(extracted);
  EXPECT_THAT(extracted.error().message, HasSubstr("themes: Not a directory"));
  EXPECT_EQ(Slurp(themes), "not a directory");
}

TEST_F(ExtractThemesTest, InitThemesLeavesAFilledDirectoryAlone) {
  const fs::path themes = dir_.path() / "themes";
  fs::create_directories(themes);
  std::ofstream(themes / "mine.txt") << "kept";
  InitThemes(bundle_, themes);
  EXPECT_FALSE(fs::exists(themes / "2024"));

  // An existing but empty directory does not count as filled, so it is unpacked into.
  const fs::path empty = dir_.path() / "empty";
  fs::create_directories(empty);
  InitThemes(bundle_, empty);
  EXPECT_EQ(Slurp(empty / "2024" / "index.html"), "<p>page</p>");
}

}  // namespace
}  // namespace stashly
