#include "handlers/file_reply.h"

#include <gtest/gtest.h>

namespace stashly {
namespace {

TEST(UrlEncodeTest, EncodesLikeBrowsersExpectInFilenameStar) {
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report.pdf"},
      {"报告.pdf", "%E6%8A%A5%E5%91%8A.pdf"},
      {"my report.pdf", "my%20report.pdf"},
      {"a+b&c=d;e'f\"g%h", "a+b&c=d;e'f\"g%h"},  // ASCII other than space is copied
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"\xF0\x9F\x98\x80.png", "%F0%9F%98%80.png"},
      {"bad\xFFname", "bad%EF%BF%BDname"},       // a stray byte counts as U+FFFD
      {"cut\xE6\x8A", "cut%EF%BF%BD%EF%BF%BD"},  // so does each byte of a cut sequence
      {"a\r\nSet-Cookie: x\tb\x7f",
       "a%0D%0ASet-Cookie:%20x%09b%7F"},  // controls never reach a header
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
