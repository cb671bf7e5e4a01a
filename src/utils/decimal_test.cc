/*
 * Runs two families of text readers over tables of literal inputs. The integer table drives
 * ReadDecimal, which reports a status beside a value, and ParseDecimal, which must agree with it
 * by holding a value only where that status is kOk. The other table covers ParseDecimalNumber,
 * where every refusal looks the same, an empty optional. Rows are traced by their text, so a
 * failure names its input.
 */
#include "utils/decimal.h"

#include <cstdint>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

namespace stashly {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(DecimalTest, IntegersFillTheWholeTextWithAtMostOneSign) {
  using Status = DecimalInteger::Status;
  struct Case {
    std::string_view text;
    Sign sign;
    Status status;
    int64_t value;
  };
  // The value counts on failures too: out-of-range text saturates towards its sign, so
  // "-9223372036854775809", one below kMin, gives kMin with kOutOfRange, while malformed text
  // gives 0.
  const Case cases[] = {
      {"0", Sign::kAllowed, Status::kOk, 0},
      {"42", Sign::kAllowed, Status::kOk, 42},
      {"+42", Sign::kAllowed, Status::kOk, 42},
      {"-42", Sign::kAllowed, Status::kOk, -42},
      {"007", Sign::kAllowed, Status::kOk, 7},
      {"-0", Sign::kAllowed, Status::kOk, 0},
      {"9223372036854775807", Sign::kAllowed, Status::kOk, kMax},
      {"-9223372036854775808", Sign::kAllowed, Status::kOk, kMin},
      {"9223372036854775808", Sign::kAllowed, Status::kOutOfRange, kMax},
      {"+99999999999999999999", Sign::kAllowed, Status::kOutOfRange, kMax},
      {"-9223372036854775809", Sign::kAllowed, Status::kOutOfRange, kMin},
      {"", Sign::kAllowed, Status::kInvalid, 0},
      {"+", Sign::kAllowed, Status::kInvalid, 0},
      {"-", Sign::kAllowed, Status::kInvalid, 0},
      {"+-5", Sign::kAllowed, Status::kInvalid, 0},
      {"-+5", Sign::kAllowed, Status::kInvalid, 0},
      {"--5", Sign::kAllowed, Status::kInvalid, 0},
      {" 5", Sign::kAllowed, Status::kInvalid, 0},
      {"5 ", Sign::kAllowed, Status::kInvalid, 0},
      {"5a", Sign::kAllowed, Status::kInvalid, 0},
      {"1.0", Sign::kAllowed, Status::kInvalid, 0},
      {"1e3", Sign::kAllowed, Status::kInvalid, 0},
      {"0x10", Sign::kAllowed, Status::kInvalid, 0},
      {"1_000", Sign::kAllowed, Status::kInvalid, 0},
      {"\xef\xbc\x95", Sign::kAllowed, Status::kInvalid, 0},  // a full-width 5
      {"5", Sign::kNone, Status::kOk, 5},
      {"+5", Sign::kNone, Status::kInvalid, 0},
      {"-5", Sign::kNone, Status::kInvalid, 0},
      {"99999999999999999999", Sign::kNone, Status::kOutOfRange, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const DecimalInteger read = ReadDecimal(c.text, c.sign);
    EXPECT_EQ(read.status, c.status);
    EXPECT_EQ(read.value, c.value);
    EXPECT_EQ(ParseDecimal(c.text, c.sign),
              c.status == Status::kOk ? std::optional<int64_t>(c.value) : std::nullopt);
  }
}

TEST(DecimalTest, NumbersTakeFractionsAndExponentsButNoWords) {
  struct Case {
    std::string_view text;
    std::optional<double> value;
  };
  // Digits may be missing on one side of the point but not on both: ".5" and "5." pass, "." does
  // not. "1e400" is well formed but beyond the largest double, about 1.8e308, and is refused
  // rather than read as infinity.
  const Case cases[] = {
      {"1", 1.0},         {"+1.5", 1.5},      {"-2e3", -2000.0},  {".5", 0.5},
      {"5.", 5.0},        {"1E-2", 0.01},     {"1e+2", 100.0},    {"", std::nullopt},
      {".", std::nullopt}, {"e5", std::nullopt}, {"1e", std::nullopt}, {"1e+", std::nullopt},
      {"nan", std::nullopt}, {"inf", std::nullopt}, {"0x1p3", std::nullopt},
      {"1e400", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"+-1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Compared without a tolerance: "1E-2" must give the very double that the literal 0.01
    // denotes.
    EXPECT_EQ(ParseDecimalNumber(c.text), c.value);
  }
}

}  // namespace
}  // namespace stashly
