/*
 * Checks the range, date and content-type helpers directly, without a request, a reply or a file
 * on disk. Each test walks tables that pair an input with its expected result, so a new case is
 * one more row. The tests share no state and can run in any order.
 */
#include "http/static_files.h"

#include <gtest/gtest.h>

namespace stashly {
namespace {

using Kind = RangeRequest::Kind;

TEST(StaticFilesTest, ParseRange) {
  struct Case {
    const char* header;
    Kind kind;
    int64_t first = 0;
    int64_t last = 0;
  };
  // "bytes=-10" counts back from the end: 100 - 10 = 90, so bytes 90 to 99. An end past the body
  // is cut to 99 and a suffix longer than the body starts at 0, but a start of 100 is already
  // outside.
  const Case cases[] = {
      // a body of 100 bytes
      {"", Kind::kWhole},
      {"bytes=0-9", Kind::kPart, 0, 9},
      {"bytes=90-", Kind::kPart, 90, 99},
      {"bytes=-10", Kind::kPart, 90, 99},
      {"bytes=-500", Kind::kPart, 0, 99},
      {"bytes=50-500", Kind::kPart, 50, 99},
      {"bytes= 5 - 6 ", Kind::kPart, 5, 6},
      {"bytes=99-99", Kind::kPart, 99, 99},
      {"bytes=0-1,5-6", Kind::kWhole},
      {"bytes=0-1,200-300", Kind::kPart, 0, 1},  // only one range can be satisfied
      {"bytes=100-", Kind::kUnsatisfiable},
      {"bytes=100-200", Kind::kUnsatisfiable},
      {"bytes=-0", Kind::kUnsatisfiable},
      {"bytes=9-5", Kind::kUnsatisfiable},
      {"bytes=a-5", Kind::kUnsatisfiable},
      {"bytes=5", Kind::kUnsatisfiable},
      {"bytes=0-1,", Kind::kUnsatisfiable},
      {"items=0-5", Kind::kUnsatisfiable},
      {"bytes=-", Kind::kUnsatisfiable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    const RangeRequest range = ParseRange(c.header, 100);
    EXPECT_EQ(range.kind, c.kind);
    // Rows of the other kinds leave first and last at 0, so their bounds are not compared.
    if (c.kind == Kind::kPart) {
      EXPECT_EQ(range.first, c.first);
      EXPECT_EQ(range.last, c.last);
    }
  }
  // An empty body has no byte 0, so even the shortest range fails.
  EXPECT_EQ(ParseRange("bytes=0-0", 0).kind, Kind::kUnsatisfiable);
}

TEST(StaticFilesTest, HttpDates) {
  constexpr std::time_t kTime = 784111777;  // 1994-11-06 08:49:37 UTC
  EXPECT_EQ(FormatHttpDate(kTime), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The first three rows spell one instant in three ways, so the two-digit year 94 must come out
  // as 1994.
  const std::pair<const char*, std::optional<std::time_t>> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kTime},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kTime},
      {"Sun Nov  6 08:49:37 1994", kTime},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, time] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseHttpDate(text), time);
  }
}

TEST(StaticFilesTest, ContentTypes) {
  const std::pair<const char*, std::optional<std::string>> by_name[] = {
      {"app.js", "text/javascript; charset=utf-8"},
      {"APP.CSS", "text/css; charset=utf-8"},
      {"logo.png", "image/png"},
      {"font.woff2", "font/woff2"},
      {"notes.bak", std::nullopt},
      {"README", std::nullopt},
  };
  for (const auto& [name, type] : by_name) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ContentTypeByExtension(name), type);
  }
  // The last row gives its length because a plain literal would end at its leading zero byte and
  // be read as empty.
  const std::pair<std::string_view, const char*> by_content[] = {
      {"\x89PNG\r\n\x1a\nrest", "image/png"},
      {"  <!DOCTYPE html><p>", "text/html; charset=utf-8"},
      {"plain words\n", "text/plain; charset=utf-8"},
      {std::string_view("\x00\x01\x02", 3), "application/octet-stream"},
  };
  for (const auto& [head, type] : by_content) {
    EXPECT_EQ(SniffContentType(head), type);
  }
}

}  // namespace
}  // namespace stashly
