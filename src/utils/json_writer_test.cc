/*
 * Checks the writer by comparing its complete output text with expected literals. Three tests run
 * tables of cases through a string, a double or a parsed document, and the others cover integer
 * limits, separators in a mixed document and reuse after Take. Comparing text rather than parsed
 * values matters, because escaping, key order and number layout would be lost by reading the JSON
 * back.
 */
#include "utils/json_writer.h"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

namespace stashly {
namespace {

using namespace std::string_view_literals;

// Both views point at string literals, which outlive the test. The name appears only in the
// failure trace.
struct StringCase {
  const char* name;
  std::string_view text;
  std::string_view json;
};

TEST(JsonWriterTest, EscapesStrings) {
  // Inputs with an embedded NUL need the sv suffix, since a view built from a plain literal stops
  // at the first NUL. The literal for the sequence cut off before an ASCII letter is split in two
  // because a hex escape would otherwise take in the following 'a' as another digit. Expected
  // texts in raw literals hold the backslashes themselves, while the ordinary ones hold the actual
  // bytes.
  const StringCase cases[] = {
      {"Plain", "hello, world", R"("hello, world")"},
      {"Empty", "", R"("")"},
      {"QuoteAndBackslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"ShortEscapes", "a\nb\rc\td", R"("a\nb\rc\td")"},
      {"OtherControlsAsLowerHex", "\x01\x08\x0c\x1f", R"("\u0001\u0008\u000c\u001f")"},
      {"NulInside", "a\0b"sv, R"("a\u0000b")"},
      {"DeleteIsRaw", "\x7f", "\"\x7f\""},
      {"HtmlCharacters", "<a href=\"x\">&amp;</a>",
       R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"ChineseIsRaw", "报告.pdf", "\"报告.pdf\""},
      {"FourByteIsRaw", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"LineAndParagraphSeparators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"NeighbourOfSeparatorIsRaw", "\u2027\u202a", "\"\u2027\u202a\""},
      {"LoneContinuationByte", "a\x80z", R"("a\ufffdz")"},
      {"InvalidLeadByte", "\xff", R"("\ufffd")"},
      {"TruncatedAtEnd", "\xe6\x8a", R"("\ufffd\ufffd")"},
      {"TruncatedBeforeAscii",
       "\xe6\x8a"
       "a",
       R"("\ufffd\ufffda")"},
      {"Overlong", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"OverlongThreeBytes", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"Surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"BeyondUnicode", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"LargestCodePointIsRaw", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new temporary writer, so no comma state carries over from the one before.
    EXPECT_EQ(JsonWriter().String(c.text).Take(), c.json);
  }
}

struct DoubleCase {
  const char* name;
  double number;
  std::string_view json;
};

TEST(JsonWriterTest, WritesDoublesInShortestForm) {
  // The cases sit on both sides of each layout limit: 1e20 and 1e21 at the top, 1e-6 and 1e-7 at
  // the bottom. The 21-digit input keeps 17 significant digits and is filled up with four zeros.
  const DoubleCase cases[] = {
      {"WholeNumber", 10485760.0, "10485760"},
      {"Fraction", 0.9, "0.9"},
      {"Million", 1e6, "1000000"},
      {"Negative", -2.5, "-2.5"},
      {"Mixed", 123.456, "123.456"},
      {"RoundTripDigits", 0.1 + 0.2, "0.30000000000000004"},
      {"LargestWithoutExponent", 1e20, "100000000000000000000"},
      {"ManyDigitsWithoutExponent", 123456789012345678901.0, "123456789012345680000"},
      {"SmallestWithoutExponent", 1e-6, "0.000001"},
      {"SmallFraction", 0.00012, "0.00012"},
      {"PositiveExponent", 1e21, "1e+21"},
      {"PositiveExponentWithDigits", 1.5e300, "1.5e+300"},
      {"NegativeExponent", 1e-7, "1e-7"},
      {"NegativeExponentWithDigits", -1.25e-7, "-1.25e-7"},
      {"Largest", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {"Denormal", 5e-324, "5e-324"},
      {"Zero", 0.0, "0"},
      {"NegativeZero", -0.0, "-0"},
      {"NaN", std::numeric_limits<double>::quiet_NaN(), "null"},
      {"Infinity", std::numeric_limits<double>::infinity(), "null"},
      {"MinusInfinity", -std::numeric_limits<double>::infinity(), "null"},
  };
  for (const DoubleCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Text comparison also tells -0 from 0 and works for NaN, which is not equal to itself as a
    // number.
    EXPECT_EQ(JsonWriter().Double(c.number).Take(), c.json);
  }
}

TEST(JsonWriterTest, WritesIntegersExactly) {
  // This number is above 2^53 and would lose its last digits if it passed through a double.
  EXPECT_EQ(JsonWriter().Int(123456789012345678).Take(), "123456789012345678");
  EXPECT_EQ(JsonWriter().Int(std::numeric_limits<int64_t>::min()).Take(), "-9223372036854775808");
  // Twice the int64 range, so it shows that unsigned numbers are not converted to signed ones.
  EXPECT_EQ(JsonWriter().Uint(std::numeric_limits<uint64_t>::max()).Take(), "18446744073709551615");
}

struct DocumentCase {
  const char* name;
  std::string_view input;
  std::string_view json;
};

TEST(JsonWriterTest, ToJsonWritesParsedDocuments) {
  // In the byte-order case B (0x42) comes before _ (0x5f), a (0x61) and z (0x7a), and é comes last
  // because its first UTF-8 byte is 0xc3; a precedes ab as its prefix. The number cases reach the
  // int64, uint64 and double branches, depending on how the parser classifies each literal.
  const DocumentCase cases[] = {
      {"SortsKeys", R"({"message":"ok","code":200,"detail":"x"})",
       R"({"code":200,"detail":"x","message":"ok"})"},
      {"SortsNestedObjectsInsideArrays", R"({"b":1,"a":{"d":[{"z":1,"y":2}],"c":null}})",
       R"({"a":{"c":null,"d":[{"y":2,"z":1}]},"b":1})"},
      {"SortsByBytes", R"({"é":1,"z":2,"a":3,"_":4,"B":5,"ab":6})",
       "{\"B\":5,\"_\":4,\"a\":3,\"ab\":6,\"z\":2,\"é\":1}"},
      {"KeepsArrayOrder", R"([3, 1, 2])", "[3,1,2]"},
      {"SettingsNumbers", R"({"uploadSize": 10485760.0, "opacity": 0.9, "s3_proxy": 0})",
       R"({"opacity":0.9,"s3_proxy":0,"uploadSize":10485760})"},
      {"NegativeZeroDouble", "-0.0", "-0"},
      {"BigIntegers", "[123456789012345678, 18446744073709551615, -9223372036854775808]",
       "[123456789012345678,18446744073709551615,-9223372036854775808]"},
      {"Literals", "[true, false, null]", "[true,false,null]"},
      {"EscapesKeysAndValues", R"({"<k>":"a&b"})", R"({"\u003ck\u003e":"a\u0026b"})"},
      {"EmptyContainers", R"({"a":{},"b":[]})", R"({"a":{},"b":[]})"},
  };
  for (const DocumentCase& c : cases) {
    SCOPED_TRACE(c.name);
    boost::system::error_code ec;
    const boost::json::value value = boost::json::parse(c.input, ec);
    // ASSERT leaves the test at once, so a mistyped input is reported as a parse error and not as
    // a wrong output.
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(ToJson(value), c.json);
  }
}

TEST(JsonWriterTest, KeepsCallerOrderAndPlacesSeparators) {
  boost::system::error_code ec;
  // The keys are parsed as name, code but expected as code, name, while the members written by
  // hand below stay in call order.
  const boost::json::value detail = boost::json::parse(R"({"name":"a.txt","code":"12345"})", ec);
  ASSERT_FALSE(ec);
  JsonWriter writer;
  writer.BeginObject();
  writer.Key("message").String("ok");
  writer.Key("code").Int(200);
  writer.Key("detail").Value(detail);
  writer.Key("list").BeginArray();
  writer.BeginObject().Key("b").Bool(true).Key("a").Null().EndObject();
  // Empty containers in a row check that closing one requests a comma even though nothing was
  // written inside it.
  writer.BeginArray().EndArray();
  writer.BeginObject().EndObject();
  writer.Double(1.5).Uint(7);
  writer.EndArray();
  writer.Key("empty").String("");
  writer.EndObject();
  EXPECT_EQ(writer.Take(), R"({"message":"ok","code":200,"detail":{"code":"12345","name":"a.txt"},)"
                           R"("list":[{"b":true,"a":null},[],{},1.5,7],"empty":""})");
}

TEST(JsonWriterTest, TakeStartsAFreshDocument) {
  JsonWriter writer;
  writer.Int(1);
  EXPECT_EQ(writer.Take(), "1");
  // Were the comma flag left over from the first document, this would come out as ",[2]".
  writer.BeginArray().Int(2).EndArray();
  EXPECT_EQ(writer.Take(), "[2]");
}

}  // namespace
}  // namespace stashly
