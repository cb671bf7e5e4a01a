/*
 * Runs a table of raw values through HeaderValue and compares each result with the exact text
 * expected, covering clean, empty, dirty and overlong input.
 */
#include "http/reply.h"

#include <string>

#include <gtest/gtest.h>

namespace stashly {
namespace {

TEST(HeaderValueTest, DropsLineBreaksAndNulAndCutsAtTheBound) {
  const std::string long_clean(kMaxHeaderValue + 10, 'a');
  // Two bytes over the bound before cleaning and exactly at it after, so a cut that counted
  // dropped bytes would show.
  const std::string long_dirty = "\r\n" + std::string(kMaxHeaderValue, 'b');
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"text/plain; charset=utf-8", "text/plain; charset=utf-8"},
      {"", ""},
      {"a\r\nSet-Cookie: x=1", "aSet-Cookie: x=1"},
      {std::string("a\0b", 3), "ab"},
      {"\r\r\n\n", ""},
      {std::string(kMaxHeaderValue, 'c'), std::string(kMaxHeaderValue, 'c')},
      {long_clean, std::string(kMaxHeaderValue, 'a')},
      {long_dirty, std::string(kMaxHeaderValue, 'b')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HeaderValue(c.in), c.out) << c.in.substr(0, 40);
  }
}

}  // namespace
}  // namespace stashly
