#include "utils/text.h"

#include <gtest/gtest.h>

namespace stashly {
namespace {

TEST(TextTest, EqualsIgnoringCaseFoldsOnlyAsciiLetters) {
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Type", "content-type", true},
      {"GZIP", "gzip", true},
      {"", "", true},
      {"gzip", "gzip ", false},  // lengths differ
      {"gzip", "gzi", false},
      {"[", "{", false},  // 0x5B and 0x7B differ by 32 but are not letters
      {"@", "`", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: bytes beyond ASCII compare as they are
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(EqualsIgnoringCase(c.a, c.b), c.equal);
    EXPECT_EQ(EqualsIgnoringCase(c.b, c.a), c.equal);
  }
}

TEST(TextTest, TrimBlanksRemovesSpacesAndTabsAtEitherEnd) {
  EXPECT_EQ(TrimBlanks(" \t a b \t"), "a b");
  EXPECT_EQ(TrimBlanks(" \t "), "");
  EXPECT_EQ(TrimBlanks("\na\n"), "\na\n");  // only spaces and tabs are blanks
}

}  // namespace
}  // namespace stashly
