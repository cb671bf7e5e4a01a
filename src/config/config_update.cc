/*
 * Checks and normalizes a settings object in place. An absent, null or empty password ends the
 * work with an error; otherwise the integer keys and `opacity` are converted to numbers. Values
 * that cannot be converted stay as they are.
 */
#include "config/config_update.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "utils/decimal.h"

namespace stashly {
namespace {

constexpr std::string_view kIntegerKeys[] = {
    "errorCount", "errorMinute", "max_save_seconds", "onedrive_proxy", "openUpload",
    "port",       "s3_proxy",    "uploadCount",      "uploadMinute",   "uploadSize",
};

constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
// 2^63: the first double above the int64 range.
constexpr double kTwoTo63 = 9223372036854775808.0;

// Truncates toward zero, so -2.5 gives -2. A number outside int64 gives kInt64Min on either side,
// as does NaN; other kinds give nullopt.
std::optional<int64_t> TruncatedNumber(const boost::json::value& value) {
  if (value.is_int64()) return value.get_int64();
  if (value.is_uint64()) {
    const uint64_t number = value.get_uint64();
    return number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? kInt64Min
                                                                               : int64_t(number);
  }
  if (value.is_double()) {
    const double number = std::trunc(value.get_double());
    // Negated so that NaN, which fails both comparisons, is caught too; casting it would be
    // undefined behaviour.
    if (!(number >= -kTwoTo63 && number < kTwoTo63)) return kInt64Min;
    return static_cast<int64_t>(number);
  }
  return std::nullopt;
}

}  // namespace

Result<void> PrepareConfigUpdate(boost::json::object& values) {
  // Removed before the password check, so it is gone from `values` even when an error is returned.
  values.erase("themesChoices");
  const boost::json::value* password = values.if_contains("admin_token");
  if (password == nullptr || password->is_null() ||
      (password->is_string() && password->get_string().empty())) {
    return Error{"管理员密码不能为空"};
  }
  for (const std::string_view key : kIntegerKeys) {
    boost::json::value* value = values.if_contains(key);
    if (value == nullptr || value->is_null()) continue;
    std::optional<int64_t> number = TruncatedNumber(*value);
    // Only text gets here without a number; a boolean or list keeps its value.
    if (!number && value->is_string()) number = ParseDecimal(value->get_string());
    if (number) *value = *number;
  }
  if (boost::json::value* opacity = values.if_contains("opacity");
      opacity != nullptr && opacity->is_string()) {
    if (const std::optional<double> number = ParseDecimalNumber(opacity->get_string())) {
      *opacity = *number;
    }
  }
  return Result<void>();
}

}  // namespace stashly
