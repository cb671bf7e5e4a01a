/*
 * Feeds settings updates as JSON through PrepareConfigUpdate and checks what becomes of them. The
 * table test parses each body, lets the function change the object in place, and compares its
 * compact JSON with the expected text, or checks the refusal message. A whole double and an
 * integer look alike in that text, so two further tests ask single values for their stored kind.
 */
#include "config/config_update.h"

#include <string>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "utils/json_writer.h"

namespace stashly {
namespace {

// One row of the table below. The expected text lists its keys in alphabetical order, whatever
// their order in the body, because the comparison is made on the exact text.
struct UpdateCase {
  const char* name;
  const char* body;      // a JSON object as the console sends it
  const char* prepared;  // what reaches the settings store, as compact JSON; "" when refused
};

TEST(ConfigUpdateTest, PrepareConfigUpdate) {
  // The rows sit on both sides of each limit. The number 10485760.7 is cut to 10485760 and -2.5 to
  // -2. The number 1e19 lies above the int64 maximum 9223372036854775807 and so becomes the
  // minimum, while the text "9223372036854775808", one above that maximum, is no valid integer
  // text and stays a text.
  const UpdateCase cases[] = {
      {"IntegerText", R"({"admin_token":"p","uploadCount":"10"})",
       R"({"admin_token":"p","uploadCount":10})"},
      {"SignedIntegerTexts", R"({"admin_token":"p","errorCount":"+7","errorMinute":"-3"})",
       R"({"admin_token":"p","errorCount":7,"errorMinute":-3})"},
      {"TextsThatAreNotIntegersStay",
       R"({"admin_token":"p","uploadCount":"10a","uploadMinute":" 1","s3_proxy":"1.5","openUpload":"","onedrive_proxy":"+-1"})",
       R"({"admin_token":"p","onedrive_proxy":"+-1","openUpload":"","s3_proxy":"1.5","uploadCount":"10a","uploadMinute":" 1"})"},
      {"IntegerTextOutOfRangeStays", R"({"admin_token":"p","uploadSize":"9223372036854775808"})",
       R"({"admin_token":"p","uploadSize":"9223372036854775808"})"},
      {"IntegerTextAtTheLimits",
       R"({"admin_token":"p","uploadSize":"9223372036854775807","s3_proxy":"-9223372036854775808"})",
       R"({"admin_token":"p","s3_proxy":-9223372036854775808,"uploadSize":9223372036854775807})"},
      {"NumbersTruncateTowardZero",
       R"({"admin_token":"p","uploadSize":10485760.7,"max_save_seconds":-2.5,"openUpload":1.0})",
       R"({"admin_token":"p","max_save_seconds":-2,"openUpload":1,"uploadSize":10485760})"},
      {"NumbersOutOfRangeBecomeTheMinimum",
       R"({"admin_token":"p","uploadSize":1e19,"uploadCount":18446744073709551615,"errorCount":-1e300})",
       R"({"admin_token":"p","errorCount":-9223372036854775808,"uploadCount":-9223372036854775808,"uploadSize":-9223372036854775808})"},
      {"OtherKindsStay",
       R"({"admin_token":"p","openUpload":true,"uploadSize":[1],"uploadCount":{"a":1},"errorCount":null})",
       R"({"admin_token":"p","errorCount":null,"openUpload":true,"uploadCount":{"a":1},"uploadSize":[1]})"},
      {"PortIsConvertedToo", R"({"admin_token":"p","port":"8080"})",
       R"({"admin_token":"p","port":8080})"},
      {"OtherKeysAreNotConverted", R"({"admin_token":"p","showAdminAddr":"1","name":"10"})",
       R"({"admin_token":"p","name":"10","showAdminAddr":"1"})"},
      {"OpacityText", R"({"admin_token":"p","opacity":"0.5"})",
       R"({"admin_token":"p","opacity":0.5})"},
      {"OpacityTextForms", R"({"admin_token":"p","opacity":"-1e-1"})",
       R"({"admin_token":"p","opacity":-0.1})"},
      {"OpacityNumberStays", R"({"admin_token":"p","opacity":1})",
       R"({"admin_token":"p","opacity":1})"},
      {"OpacityWordsStay", R"({"admin_token":"p","opacity":"NaN"})",
       R"({"admin_token":"p","opacity":"NaN"})"},
      {"OpacityNotFiniteStays", R"({"admin_token":"p","opacity":"1e400"})",
       R"({"admin_token":"p","opacity":"1e400"})"},
      {"OpacityHexStays", R"({"admin_token":"p","opacity":"0x1p-1"})",
       R"({"admin_token":"p","opacity":"0x1p-1"})"},
      {"ThemesChoicesDropped", R"({"admin_token":"p","themesChoices":[{"name":"x"}]})",
       R"({"admin_token":"p"})"},
      {"PasswordMayBeAnyNonEmptyValue", R"({"admin_token":0})", R"({"admin_token":0})"},
      {"PasswordMissing", R"({"name":"x"})", ""},
      {"PasswordNull", R"({"admin_token":null})", ""},
      {"PasswordEmpty", R"({"admin_token":"","uploadSize":"1"})", ""},
  };
  for (const UpdateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each body must hold a JSON object at the top level, because PrepareConfigUpdate takes only
    // an object. The copy is local to the row, so no change carries over to the next one.
    boost::json::object values = boost::json::parse(c.body).as_object();
    const Result<void> prepared = PrepareConfigUpdate(values);
    // An empty expected text can stand for a refusal because no object is written that way: even
    // one without keys gives "{}".
    if (*c.prepared == '\0') {
      ASSERT_FALSE(prepared.has_value());
      EXPECT_EQ(prepared.error().message, "管理员密码不能为空");
      // A refused object is not compared, since it may already have lost its `themesChoices`.
      continue;
    }
    ASSERT_TRUE(prepared.has_value());
    EXPECT_EQ(ToJson(values), c.prepared);
  }
}

// The kind matters, not only the written form: the store keeps what it is given.
TEST(ConfigUpdateTest, ConvertedValuesAreIntegersAndDoubles) {
  // Both values arrive as texts and take different paths: "5" belongs to an integer setting and
  // becomes an int64, while "1" for `opacity` becomes a double. The compact form would show a
  // plain 1 for either kind, so only the checks on the kind can tell them apart.
  boost::json::object values =
      boost::json::parse(R"({"admin_token":"p","uploadSize":"5","opacity":"1"})").as_object();
  ASSERT_TRUE(PrepareConfigUpdate(values).has_value());
  EXPECT_TRUE(values.at("uploadSize").is_int64());
  EXPECT_TRUE(values.at("opacity").is_double());
}

// The stored document reads every number back as a double: an update must not leave integers in
// memory that turn into doubles only at the next start.
TEST(ConfigUpdateTest, IntegersOutsideTheIntegerSettingsBecomeDoubles) {
  // The two raw literals join into one JSON text. `uploadSize` is the counterexample here: it is
  // an integer setting and must stay an int64 while its neighbours become doubles.
  boost::json::object values =
      boost::json::parse(
          R"({"admin_token":"p","name":1234567,"opacity":1000000,"uploadSize":2097152,)"
          R"("nested":{"list":[1,18446744073709551615]}})")
          .as_object();
  ASSERT_TRUE(PrepareConfigUpdate(values));
  EXPECT_TRUE(values.at("name").is_double());
  // Exact comparison is sound here, because a double holds every integer up to 2^53 exactly and
  // 1234567 is far below that.
  EXPECT_EQ(values.at("name").get_double(), 1234567.0);
  EXPECT_TRUE(values.at("opacity").is_double());
  EXPECT_TRUE(values.at("uploadSize").is_int64());
  // The list lies two levels down, inside an object and then an array, so these checks fail if the
  // conversion stops at the top-level keys.
  const boost::json::array& list = values.at("nested").at("list").as_array();
  EXPECT_TRUE(list.at(0).is_double());
  // 18446744073709551615 does not fit an int64, so the parser keeps it as a uint64. Both integer
  // kinds have to be converted.
  EXPECT_TRUE(list.at(1).is_double());
}

}  // namespace
}  // namespace stashly
