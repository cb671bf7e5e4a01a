/*
 * Runs both readers over shared tables. Well-formed inputs must give the same pairs from
 * ParseUrlEncoded and ParseQuery, while malformed ones must fail in the first and lose just the
 * bad pairs in the second. A last test covers lookup by name.
 */
#include "http/form.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace stashly {
namespace {

using namespace std::string_literals;
using Pairs = std::vector<Params::Entry>;

// One row for either table. In the malformed table, pairs holds what ParseQuery should keep, since
// ParseUrlEncoded gives an error there.
struct DecodeCase {
  const char* name;
  std::string_view input;
  // Holds std::string values, so a row can expect an embedded NUL: the s suffix on "x\0y" keeps
  // all three bytes, where a plain char pointer would end at the first.
  Pairs pairs;
};

// Inputs that both readers decode the same way.
const DecodeCase kWellFormed[] = {
    {"Empty", "", {}},
    {"ShareTextForm",
     "text=hello+world&expire_value=1&expire_style=day",
     {{"text", "hello world"}, {"expire_value", "1"}, {"expire_style", "day"}}},
    {"PercentEscapesAreUtf8Bytes", "text=%E6%8A%A5%e5%91%8a", {{"text", "报告"}}},
    {"EscapedPlusStaysPlus", "a%2Bb=1%2B1", {{"a+b", "1+1"}}},
    {"PlusInNameIsSpace", "a+b=c", {{"a b", "c"}}},
    {"PairWithoutEquals", "flag&a=1", {{"flag", ""}, {"a", "1"}}},
    {"EmptyValue", "a=", {{"a", ""}}},
    {"EmptyName", "=v", {{"", "v"}}},
    {"EmptyPairsSkipped", "&a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
    {"DuplicatesKeptInOrder", "a=1&b=x&a=2", {{"a", "1"}, {"b", "x"}, {"a", "2"}}},
    {"ValueKeepsLaterEquals", "a=b=c", {{"a", "b=c"}}},
    {"SemicolonIsOrdinary", "a=1;b=2", {{"a", "1;b=2"}}},
    {"RawBytesKept", "text=a b&x=报", {{"text", "a b"}, {"x", "报"}}},
    {"EscapedNul", "a=x%00y", {{"a", "x\0y"s}}},
    {"EscapedAmpersandAndEquals", "a=%26%3D", {{"a", "&="}}},
};

TEST(ParseUrlEncodedTest, DecodesWellFormedBodies) {
  for (const DecodeCase& c : kWellFormed) {
    SCOPED_TRACE(c.name);
    const Result<Params> params = ParseUrlEncoded(c.input);
    // Stops here on an error and prints its message, as the next line reads the value.
    ASSERT_TRUE(params) << params.error().message;
    EXPECT_EQ(params->entries(), c.pairs);
  }
}

TEST(ParseQueryTest, DecodesWellFormedQueries) {
  for (const DecodeCase& c : kWellFormed) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseQuery(c.input).entries(), c.pairs);
  }
}

// Each input holds one or more malformed escapes: the body reader refuses it whole, while the
// query reader keeps only the pairs that are well formed.
const DecodeCase kMalformed[] = {
    {"NotHex", "a=%zz", {}},
    {"OneDigit", "a=%4", {}},
    {"BarePercentAtEnd", "a=1&b=%", {{"a", "1"}}},
    {"PercentBeforeOneChar", "a=x%", {}},
    {"BadEscapeInName", "%GG=1&c=3", {{"c", "3"}}},
    {"LaterPair", "a=1&b=%e&c=%41", {{"a", "1"}, {"c", "A"}}},
    {"DoublePercent", "a=%%41", {}},
};

TEST(ParseUrlEncodedTest, RefusesMalformedEscapes) {
  for (const DecodeCase& c : kMalformed) {
    SCOPED_TRACE(c.name);
    // One bad escape is enough: "a=1&b=%" is refused although its first pair is well formed.
    EXPECT_FALSE(ParseUrlEncoded(c.input));
  }
}

TEST(ParseQueryTest, SkipsPairsWithMalformedEscapes) {
  for (const DecodeCase& c : kMalformed) {
    SCOPED_TRACE(c.name);
    // In "a=1&b=%e&c=%41" the middle pair is left out, and reading goes on to decode "%41" as "A".
    EXPECT_EQ(ParseQuery(c.input).entries(), c.pairs);
  }
}

TEST(ParamsTest, GetAnswersTheFirstValue) {
  // "code" is sent twice to show that the earlier value wins.
  const Params params = ParseQuery("code=12345&key=a&code=99999&empty=");
  ASSERT_NE(params.Get("code"), nullptr);
  EXPECT_EQ(*params.Get("code"), "12345");
  // A name sent with an empty value is present, so Get gives a pointer to an empty string, unlike
  // the nullptr for a missing name.
  ASSERT_NE(params.Get("empty"), nullptr);
  EXPECT_EQ(*params.Get("empty"), "");
  EXPECT_EQ(params.Get("Code"), nullptr);
  EXPECT_EQ(params.Get("missing"), nullptr);
}

}  // namespace
}  // namespace stashly
