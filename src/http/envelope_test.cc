/*
 * Compares whole reply bodies byte for byte, so that key order, escaping and number format are all
 * pinned down along with the status and content type.
 */
#include "http/envelope.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace stashly {
namespace {

TEST(EnvelopeTest, WritesExactBytes) {
  struct Case {
    const char* name;
    Reply reply;
    int status;
    const char* body;
  };
  // The keys are deliberately unsorted and the size is a double: the expected body has them
  // sorted, and 10485760.0 written as 10485760.
  const boost::json::value detail = boost::json::parse(
      R"({"text":"<b>a & b</b>","code":"12345","size":10485760.0,"name":"Text"})");
  const Case cases[] = {
      {"Refusal", Envelope(423, "请求次数过多，请稍后再试"), 423,
       R"({"code":423,"message":"请求次数过多，请稍后再试"})"},
      {"RefusalEscapes", Envelope(400, "<x>&"), 400,
       R"({"code":400,"message":"\u003cx\u003e\u0026"})"},
      {"SuccessSortsDetail", Success(detail), 200,
       R"({"code":200,"detail":{"code":"12345","name":"Text","size":10485760,)"
       R"("text":"\u003cb\u003ea \u0026 b\u003c/b\u003e"},"message":"ok"})"},
      {"SuccessText", Success(boost::json::value("上传已取消")), 200,
       R"({"code":200,"detail":"上传已取消","message":"ok"})"},
      {"SuccessInOrder", Success([](JsonWriter& json) {
         // Here "z" stays before "a", because a callback's members are written in call order and
         // not sorted.
         json.BeginObject().Key("z").Int(1).Key("a").Null().EndObject();
       }),
       200, R"({"code":200,"detail":{"z":1,"a":null},"message":"ok"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reply.status, c.status);
    EXPECT_EQ(c.reply.body, c.body);
    // ASSERT ends the test on a missing header, before the next line dereferences the pointer.
    ASSERT_NE(c.reply.Header("Content-Type"), nullptr);
    EXPECT_EQ(*c.reply.Header("Content-Type"), "application/json; charset=utf-8");
  }
}

}  // namespace
}  // namespace stashly
