#include "config/config_update.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

namespace stashly {
namespace {

constexpr std::string_view kIntegerKeys[] = {
    "errorCount", "errorMinute", "max_save_seconds", "onedrive_proxy", "openUpload",
    "port",       "s3_proxy",    "uploadCount",      "uploadMinute",   "uploadSize",
};

constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
// 2^63: the first double above the int64 range.
constexpr double kTwoTo63 = 9223372036854775808.0;

std::optional<int64_t> TruncatedNumber(const boost::json::value& value) {
  if (value.is_int64()) return value.get_int64();
  if (value.is_uint64()) {
    const uint64_t number = value.get_uint64();
    return number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? kInt64Min
                                                                               : int64_t(number);
  }
  if (value.is_double()) {
    const double number = std::trunc(value.get_double());
    if (!(number >= -kTwoTo63 && number < kTwoTo63)) return kInt64Min;
    return static_cast<int64_t>(number);
  }
  return std::nullopt;
}

// A decimal integer with an optional sign and nothing else, within the int64 range.
std::optional<int64_t> DecimalInteger(std::string_view text) {
  const bool plus = text.starts_with('+');
  if (plus) text.remove_prefix(1);
  if (text.empty() || (plus && text.starts_with('-'))) return std::nullopt;
  int64_t number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// A finite decimal number: an optional sign, digits with an optional fraction (at least one digit
// in all), and an optional exponent. Words such as NaN or Inf and hexadecimal forms are refused.
std::optional<double> DecimalNumber(std::string_view text) {
  size_t i = 0;
  const auto digits = [&] {
    const size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - start;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const size_t sign_end = i;
  size_t mantissa_digits = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    mantissa_digits += digits();
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  // from_chars takes no "+"; the sign is applied here.
  const bool negative = sign_end > 0 && text[0] == '-';
  double number = 0;
  const auto [end, ec] = std::from_chars(text.data() + sign_end, text.data() + text.size(), number);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(number)) {
    return std::nullopt;
  }
  return negative ? -number : number;
}

}  // namespace

Result<void> PrepareConfigUpdate(boost::json::object& values) {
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
    if (!number && value->is_string()) number = DecimalInteger(value->get_string());
    if (number) *value = *number;
  }
  if (boost::json::value* opacity = values.if_contains("opacity");
      opacity != nullptr && opacity->is_string()) {
    if (const std::optional<double> number = DecimalNumber(opacity->get_string())) {
      *opacity = *number;
    }
  }
  return Result<void>();
}

}  // namespace stashly
