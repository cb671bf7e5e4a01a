/*
 * Checks the archive round trip: entries go through PackBundle and ThemeBundle::Parse and are then
 * read by path, while damaged archives must be refused. One test takes its entries from a real
 * directory tree through CollectTree, and the last reads the bundle linked into the program.
 * Bundles hold views, so the tests keep each packed archive in a variable while they read from it.
 */
#include "themes/bundle.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "temp_dir.h"
#include "themes/bundle_writer.h"
#include "themes/embed.h"

namespace stashly {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// index.html stands before empty.txt, so the entries are not sorted by path and lookups rely on
// the index that Parse sorts. The empty file adds no bytes, which leaves index.html's 24 bytes at
// the very end of the archive.
std::string SmallArchive() {
  return PackBundle({{.path = "2024", .directory = true},
                     {.path = "2024/assets", .directory = true},
                     {.path = "2024/assets/logo.png", .data = "\x89PNG"},
                     {.path = "2024/index.html", .data = "<title>{{title}}</title>"},
                     {.path = "2024/empty.txt", .data = ""}});
}

TEST(ThemeBundleTest, ReadFileFollowsThePathRules) {
  const std::string archive = SmallArchive();
  const Result<ThemeBundle> bundle = ThemeBundle::Parse(archive);
  ASSERT_TRUE(bundle) << bundle.error().message;
  struct Case {
    const char* path;
    bool ok;
    std::string_view content;
  };
  const Case cases[] = {
      {"2024/index.html", true, "<title>{{title}}</title>"},
      {"2024/assets/logo.png", true, "\x89PNG"},
      {"2024/empty.txt", true, ""},
      {"2024", false, ""},         // a directory
      {"2024/assets", false, ""},  // a directory
      {"2024/missing.js", false, ""},
      {"2023/index.html", false, ""},
      {"", false, ""},
      {"/2024/index.html", false, ""},
      {"2024/index.html/", false, ""},
      {"2024//index.html", false, ""},
      {"./2024/index.html", false, ""},
      {"2024/./index.html", false, ""},
      {"2024/assets/../index.html", false, ""},
      {"..", false, ""},
      {".", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Result<std::string_view> file = bundle->ReadFile(c.path);
    // A mismatch ends the test here, so *file below is read only when it holds a value.
    ASSERT_EQ(file.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*file, c.content);
    }
  }
}

TEST(ThemeBundleTest, ParseRefusesBrokenArchives) {
  const std::string good = SmallArchive();
  std::string bad_magic = good;
  bad_magic[0] = 'X';
  std::string past_end = good;
  // index.html starts 24 bytes before the old end and only 23 remain, so Parse finds 24 > 23.
  past_end.resize(good.size() - 1);  // the last file's bytes now reach past the end
  // PackBundle does not check paths, so it can build the archive that Parse must refuse.
  const std::string bad_path = PackBundle({{.path = "2024/../x", .data = "x"}});
  // Twenty bytes cover the magic (8), the count (4), the first kind (1) and path size (4), then 3
  // of the 4 bytes of "2024", so Take fails.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},          {"magic", bad_magic},       {"cut table", good.substr(0, 20)},
      {"cut data", past_end}, {"dot-dot path", bad_path},
  };
  for (const auto& [name, archive] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ThemeBundle::Parse(archive));
  }
}

TEST(ThemeBundleTest, CollectTreeWalksInByteOrderDirectoriesFirst) {
  const testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "b" / "z");
  std::filesystem::create_directories(dir.path() / "a");
  std::ofstream(dir.path() / "b" / "y.js") << "yy";
  std::ofstream(dir.path() / "b" / "Z.css") << "ZZ";
  std::ofstream(dir.path() / "a" / "index.html") << "page";
  const Result<std::vector<BundleInput>> entries = CollectTree(dir.path());
  ASSERT_TRUE(entries) << entries.error().message;
  std::vector<std::string> paths;
  for (const BundleInput& entry : *entries) paths.push_back(entry.path);
  // Byte order puts 'Z' (0x5A) before 'y' (0x79), and the empty directory b/z still gets an entry.
  EXPECT_THAT(paths, ElementsAre("a", "a/index.html", "b", "b/Z.css", "b/y.js", "b/z"));

  const std::string archive = PackBundle(*entries);
  const Result<ThemeBundle> bundle = ThemeBundle::Parse(archive);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(*bundle->ReadFile("b/y.js"), "yy");
  EXPECT_EQ(*bundle->ReadFile("a/index.html"), "page");
  EXPECT_FALSE(bundle->ReadFile("b/z"));
}

// The program carries both themes, each a page with the site placeholders.
TEST(ThemeBundleTest, EmbeddedBundleHoldsBothThemes) {
  for (const char* theme : {"2023", "2024"}) {
    SCOPED_TRACE(theme);
    // This is the free function, which reads the embedded bundle. Had that archive failed to
    // parse, the bundle would be empty and the error would be a missing file.
    const Result<std::string_view> page = ReadFile(std::string(theme) + "/index.html");
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_THAT(std::string(*page), HasSubstr("{{title}}"));
  }
}

}  // namespace
}  // namespace stashly
