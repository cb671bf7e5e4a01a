/*
 * Feeds bodies to BindJson with one target of each supported type and compares every target
 * afterwards. The table holds readable and unreadable bodies alike, and the starting values show
 * whether a target was written. A separate test checks that an error message names its member.
 */
#include "http/json_binding.h"

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

namespace stashly {
namespace {

// The targets start from values no body below produces, so a target left alone is visible.
struct Targets {
  std::string text = "keep";
  int64_t i64 = -7;
  uint64_t u64 = 7;
  int i32 = -3;
  bool flag = true;
  double real = 0.25;
  // The inner quotes belong to the value: this is how the JSON string "keep" looks once
  // serialised.
  std::string raw = R"("keep")";  // serialised, to compare values easily
};

// One body with the outcome it should have. Designated initialisers in the rows set just the
// targets that should change, and the others keep their defaults.
struct BindCase {
  const char* name;
  std::string_view body;
  bool ok;
  // A refused body has {} here, so it must leave all the targets at their starting values.
  Targets expected;  // checked whether or not the body is readable
};

// Binds a fresh set of targets and returns them; the outcome goes through result, so a row can
// check both.
Targets bind(std::string_view body, Result<void>& result) {
  Targets t;
  // A local value serves as the target because Targets keeps text. It starts as the string "keep",
  // so a body without "v" serialises to the default of raw.
  boost::json::value raw = boost::json::string("keep");
  result = BindJson(body, {{"s", &t.text},
                           {"i", &t.i64},
                           {"u", &t.u64},
                           {"n", &t.i32},
                           {"b", &t.flag},
                           {"d", &t.real},
                           {"v", &raw}});
  t.raw = boost::json::serialize(raw);
  return t;
}

TEST(BindJsonTest, Table) {
  // The limit rows exercise both integer forms: 9223372036854775807 reaches the unsigned target
  // from an int64, 18446744073709551615 from a uint64. The overflow rows go one step past a limit,
  // such as 2147483648 for the int.
  const BindCase cases[] = {
      {"AllMembers",
       R"({"s":"报告","i":-5,"u":18446744073709551615,"n":2147483647,"b":false,"d":1.5,)"
       R"("v":[1,{"a":null}]})",
       true,
       {.text = "报告",
        .i64 = -5,
        .u64 = 18446744073709551615u,
        .i32 = 2147483647,
        .flag = false,
        .real = 1.5,
        .raw = R"([1,{"a":null}])"}},
      {"EmptyObjectKeepsTargets", "{}", true, {}},
      {"NullKeepsTargets",
       R"({"s":null,"i":null,"u":null,"n":null,"b":null,"d":null,"v":null})",
       true,
       {}},
      {"UnknownMembersIgnored", R"({"other":[1,{}],"S":"x","s":"y"})", true, {.text = "y"}},
      {"SurroundingWhiteSpace", " \r\n{\"i\":1}\t\n", true, {.i64 = 1}},
      {"EmptyString", R"({"s":""})", true, {.text = ""}},
      {"DoubleFromInteger", R"({"d":3})", true, {.real = 3.0}},
      {"DoubleFromExponent", R"({"d":1e2})", true, {.real = 100.0}},
      {"NegativeZeroInteger", R"({"i":-0})", true, {.i64 = 0}},
      {"Int64Limits", R"({"i":-9223372036854775808,"u":0})", true, {.i64 = INT64_MIN, .u64 = 0}},
      {"Int64MaxIntoUnsigned", R"({"u":9223372036854775807})", true, {.u64 = 9223372036854775807u}},
      {"IntLowerLimit", R"({"n":-2147483648})", true, {.i32 = INT32_MIN}},

      {"EmptyBody", "", false, {}},
      {"WhiteSpaceOnly", " \n", false, {}},
      {"Null", "null", false, {}},
      {"Array", R"([{"s":"x"}])", false, {}},
      {"String", R"("x")", false, {}},
      {"Number", "1", false, {}},
      {"TrailingText", R"({"s":"x"} x)", false, {}},
      {"TwoObjects", "{}{}", false, {}},
      {"Truncated", R"({"s":)", false, {}},
      {"Comment", "{} // note", false, {}},
      {"InvalidUtf8", "{\"s\":\"\xff\"}", false, {}},
      {"TextForInteger", R"({"i":"1"})", false, {}},
      {"FractionForInteger", R"({"i":1.5})", false, {}},
      {"WholeDoubleForInteger", R"({"i":1.0})", false, {}},
      {"ExponentForInteger", R"({"i":1e2})", false, {}},
      {"BoolForInteger", R"({"i":true})", false, {}},
      {"ObjectForInteger", R"({"i":{}})", false, {}},
      {"Int64Overflow", R"({"i":9223372036854775808})", false, {}},
      {"BeyondUint64", R"({"u":18446744073709551616})", false, {}},
      {"NegativeForUnsigned", R"({"u":-1})", false, {}},
      {"IntOverflow", R"({"n":2147483648})", false, {}},
      {"IntUnderflow", R"({"n":-2147483649})", false, {}},
      {"NumberForString", R"({"s":1})", false, {}},
      {"ArrayForString", R"({"s":["x"]})", false, {}},
      {"IntegerForBool", R"({"b":1})", false, {}},
      {"TextForBool", R"({"b":"true"})", false, {}},
      {"TextForDouble", R"({"d":"1.5"})", false, {}},
      {"InfiniteDouble", R"({"d":1e400})", false, {}},
      {"NoPartialWrites", R"({"s":"new","i":"x"})", false, {}},
  };
  for (const BindCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> result;
    const Targets got = bind(c.body, result);
    EXPECT_EQ(result.has_value(), c.ok);
    // error() is read only when there is an error; the message must then say something.
    if (!result) {
      EXPECT_FALSE(result.error().message.empty());
    }
    // Compared for failed bodies too. In NoPartialWrites "s" is valid and "i" is not, so text must
    // still be "keep".
    EXPECT_EQ(got.text, c.expected.text);
    EXPECT_EQ(got.i64, c.expected.i64);
    EXPECT_EQ(got.u64, c.expected.u64);
    EXPECT_EQ(got.i32, c.expected.i32);
    EXPECT_EQ(got.flag, c.expected.flag);
    // Exact comparison works because 0.25, 1.5, 3.0 and 100.0 have exact binary forms.
    EXPECT_EQ(got.real, c.expected.real);
    EXPECT_EQ(got.raw, c.expected.raw);
  }
}

TEST(BindJsonTest, ErrorNamesTheMember) {
  std::string code;
  // The number 12345 for a string target forces a type error on a known member.
  const Result<void> result = BindJson(R"({"code":12345})", {{"code", &code}});
  ASSERT_FALSE(result);
  // Searches for the name with its quotes, so the bare word code elsewhere in the message would
  // not satisfy the test.
  EXPECT_NE(result.error().message.find("\"code\""), std::string::npos) << result.error().message;
}

}  // namespace
}  // namespace stashly
