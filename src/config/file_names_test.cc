/*
 * Checks the name functions against tables of inputs and expected results, and the date path
 * against instants built from local calendar fields. Because those instants are made in the same
 * zone that GetDatePath reads, the expected dates hold wherever the tests run.
 */
#include "config/file_names.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <time.h>

namespace stashly {
namespace {

struct NameCase {
  const char* name;
  std::string input;
  std::string sanitized;
};

TEST(FileNamesTest, SanitizeFilename) {
  // The rows also fix the order of the steps. In "._.hidden name._." the space becomes an
  // underscore and stays because it is inside, while the dots and underscores at both ends go,
  // leaving "hidden_name". A name that loses everything, such as "***", gets the fallback name.
  const NameCase cases[] = {
      {"Empty", "", "unnamed_file"},
      {"PlainNameUnchanged", "report.pdf", "report.pdf"},
      {"SlashPathKeepsLastPart", "../../etc/passwd", "passwd"},
      {"BackslashPathKeepsLastPart", "C:\\Users\\me\\report.pdf", "report.pdf"},
      {"MixedSeparatorsKeepLastPart", "a\\b/c\\d.txt", "d.txt"},
      {"TrailingSeparatorLeavesNothing", "dir/", "unnamed_file"},
      {"SpaceBecomesUnderscore", "my report.pdf", "my_report.pdf"},
      {"EachReplacedCharacter", "a:b*c?d\"e<f>g|h i", "a_b_c_d_e_f_g_h_i"},
      {"RunOfReplacedCharactersIsOne", "a: *?|b", "a_b"},
      {"ExistingUnderscoresCollapse", "a____b", "a_b"},
      {"DotsAndUnderscoresTrimmedAtBothEnds", "._.hidden name._.", "hidden_name"},
      {"ReplacedCharactersAtEndsTrimmed", "  report  ", "report"},
      {"InnerDotsKept", "archive.tar.gz", "archive.tar.gz"},
      {"OnlyDotsAndUnderscores", "._..__.", "unnamed_file"},
      {"DotDot", "..", "unnamed_file"},
      {"OnlyReplacedCharacters", "***", "unnamed_file"},
      {"ChinesePassesUnchanged", "报告 2024.pdf", "报告_2024.pdf"},
      {"LongNameCutTo255Bytes", std::string(300, 'a'), std::string(255, 'a')},
      {"CutAfterTrimming", "." + std::string(256, 'b') + ".", std::string(255, 'b')},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SanitizeFilename(c.input), c.sanitized);
  }
}

// In each row the prefix and the extension join to give the input again, since GetFilePrefix
// removes exactly what GetFileExtension returns.
struct SplitCase {
  const char* name;
  const char* input;
  const char* prefix;
  const char* extension;
};

TEST(FileNamesTest, SplitsExtensionFromPrefix) {
  // The edge rows show that a leading dot counts as the start of an extension, so ".bashrc" has an
  // empty prefix, and that a trailing dot is an extension by itself. A dot in a folder name does
  // not count, because the search from the end stops at the separator.
  const SplitCase cases[] = {
      {"Simple", "report.pdf", "report", ".pdf"},
      {"OnlyLastExtension", "archive.tar.gz", "archive.tar", ".gz"},
      {"NoDot", "README", "README", ""},
      {"Empty", "", "", ""},
      {"DotFile", ".bashrc", "", ".bashrc"},
      {"TrailingDot", "name.", "name", "."},
      {"DotInDirectoryOnly", "dir.d/file", "dir.d/file", ""},
      {"DotInBackslashDirectoryOnly", "dir.d\\file", "dir.d\\file", ""},
      {"DotAfterDirectory", "dir.d/file.txt", "dir.d/file", ".txt"},
      {"ChineseName", "报告.docx", "报告", ".docx"},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetFilePrefix(c.input), c.prefix);
    EXPECT_EQ(GetFileExtension(c.input), c.extension);
  }
}

TEST(FileNamesTest, PlainNamesStayInsideTheirFolder) {
  const struct {
    // A view with a given length can carry the NUL of the last row; as a C string that input would
    // end after "a" and pass as plain.
    std::string_view name;
    bool plain;
  } cases[] = {
      {"report.pdf", true},
      {"..hidden", true},
      {"报告 1.pdf", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../secret", false},
      {"sub/file", false},
      {"/etc/passwd", false},
      {"..\\secret", false},
      {std::string_view("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsPlainName(c.name), c.plain);
  }
}

// Builds the instant of a full hour in the local zone, the inverse of what GetDatePath does with
// localtime_r.
Instant LocalTime(int year, int month, int day, int hour) {
  struct tm local {};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  // A negative value lets mktime work out whether summer time applies on that date; 0 would claim
  // that it does not and could shift the hour.
  local.tm_isdst = -1;
  return Instant{std::chrono::seconds{mktime(&local)}};
}

TEST(FileNamesTest, DatePathIsTheLocalDateWithLeadingZeros) {
  // The first and the last hour of one day must give the same path. In a zone away from UTC one of
  // them falls on another UTC date, so a path made from UTC would fail here.
  EXPECT_EQ(GetDatePath(LocalTime(2024, 11, 5, 0)), "2024/11/05");
  EXPECT_EQ(GetDatePath(LocalTime(2024, 11, 5, 23)), "2024/11/05");
  EXPECT_EQ(GetDatePath(LocalTime(2025, 1, 9, 12)), "2025/01/09");
}

}  // namespace
}  // namespace stashly
