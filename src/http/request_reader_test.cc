/*
 * Checks target splitting, URL escaping and head checks against literal results, mostly at the
 * edges: cut or bad escapes, escapes that decode to CR, LF or NUL, and lines just over a limit.
 * Nothing is parsed from a connection; the heads are filled in by hand.
 */
#include "http/request_reader.h"

#include <string>

#include <gtest/gtest.h>

namespace stashly {
namespace {

TEST(SplitTargetTest, DecodesPathsAndRefusesWhatCannotBeHeaderSafe) {
  struct Case {
    const char* name;
    std::string target;
    bool readable;
    std::string path, query;
  };
  const Case cases[] = {
      {"Plain", "/share/select/?code=12345", true, "/share/select/", "code=12345"},
      {"Escapes", "/a%20b%E4%BD%A0", true, "/a b\xE4\xBD\xA0", ""},
      {"AbsoluteForm", "http://host:1/x?y", true, "/x", "y"},
      {"Asterisk", "*", true, "*", ""},
      {"Relative", "x/y", false, "", ""},
      {"BadEscape", "/a%zz", false, "", ""},
      {"CutEscape", "/a%4", false, "", ""},
      {"CarriageReturn", "/a%0Db", false, "", ""},
      {"LineFeed", "/a%0ab", false, "", ""},
      {"Nul", "/a%00", false, "", ""},
      {"ControlInQueryStaysRaw", "/a?x=%0D%0A", true, "/a", "x=%0D%0A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto split = SplitTarget(c.target);
    // An assertion, so a wrong verdict ends the test; a target refused as expected has no parts to
    // compare and is skipped.
    ASSERT_EQ(split.has_value(), c.readable);
    if (!split) continue;
    EXPECT_EQ(split->first, c.path);
    EXPECT_EQ(split->second, c.query);
  }
}

TEST(EscapeForLocationTest, LeavesNothingThatCouldEndAHeader) {
  EXPECT_EQ(EscapeForLocation("/a b\r\nSet-Cookie: x", false), "/a%20b%0D%0ASet-Cookie:%20x");
  EXPECT_EQ(EscapeForLocation("/\xE4\xBD\xA0\"<>%41", false), "/%E4%BD%A0%22%3C%3E%2541");
  // Treated as a raw query: the valid "%41" stays, while the "%" of "%zz" is itself encoded.
  EXPECT_EQ(EscapeForLocation("?q=%41%zz&r=\x7f", true), "?q=%41%25zz&r=%7F");
}

TEST(CheckHeadTest, RefusesOverlongLinesAndControlBytes) {
  const HeadLimits limits{.line = 64};
  const auto check = [&](const std::string& target, const std::string& name,
                         const std::string& value) {
    RequestParser::value_type head;
    head.target(target);
    head.set(name, value);
    return CheckHead(head, limits);
  };
  EXPECT_EQ(check("/", "X-A", "b"), 0);
  EXPECT_EQ(check("/" + std::string(64, 'a'), "X-A", "b"), 414);
  // 3 bytes of name, 60 of value and 4 for ": " and the line break make 67, over the 64 allowed.
  EXPECT_EQ(check("/", "X-A", std::string(60, 'b')), 431);
  EXPECT_EQ(check("/", "X-A", std::string("a\0b", 3)), 400);
}

}  // namespace
}  // namespace stashly
