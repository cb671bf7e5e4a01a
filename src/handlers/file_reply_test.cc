#include "handlers/file_reply.h"

#include <gtest/gtest.h>

namespace stashly {
namespace {

// Only RFC 5987's attr-char goes out as it is; everything else is percent-encoded, so no name
// can end the parameter, break the header or be read back differently.
TEST(UrlEncodeTest, EncodesEverythingOutsideAttrChar) {
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report.pdf"},
      {"报告.pdf", "%E6%8A%A5%E5%91%8A.pdf"},
      {"my report.pdf", "my%20report.pdf"},
      {"rep;v2.txt", "rep%3Bv2.txt"},
      {"100%.txt", "100%25.txt"},
      {"a%20b.txt", "a%2520b.txt"},  // a percent sign is never left to be decoded twice
      {"it's \"q\".txt", "it%27s%20%22q%22.txt"},
      {"a,b=(c)*<d>@e.txt", "a%2Cb%3D%28c%29%2A%3Cd%3E%40e.txt"},
      {"x\\y/z:[]{}?.txt", "x%5Cy%2Fz%3A%5B%5D%7B%7D%3F.txt"},
      {"!#$&+-.^_`|~", "!#$&+-.^_`|~"},  // attr-char itself
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"\xF0\x9F\x98\x80.png", "%F0%9F%98%80.png"},
      {"bad\xFFname", "bad%EF%BF%BDname"},       // a stray byte counts as U+FFFD
      {"cut\xE6\x8A", "cut%EF%BF%BD%EF%BF%BD"},  // so does each byte of a cut sequence
      {"a\r\nSet-Cookie: x\tb\x7f", "a%0D%0ASet-Cookie%3A%20x%09b%7F"},
      {"", ""},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(urlEncode(name), want);
  }
}

TEST(FileReplyTest, SetsTheDownloadHeaders) {
  const Reply reply = FileReply(UniqueFd(), 42, "报告 1.pdf");
  EXPECT_EQ(reply.status, 200);
  ASSERT_NE(reply.Header("Content-Disposition"), nullptr);
  EXPECT_EQ(*reply.Header("Content-Disposition"),
            "attachment; filename*=UTF-8''%E6%8A%A5%E5%91%8A%201.pdf");
  EXPECT_EQ(*reply.Header("Content-Type"), "application/octet-stream");
  ASSERT_TRUE(reply.file.has_value());
  EXPECT_EQ(reply.file->length, 42);
}

}  // namespace
}  // namespace stashly
