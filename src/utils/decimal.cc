#include "utils/decimal.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

namespace stashly {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Moves `i` past the digits at text[i], answering how many there were.
size_t SkipDigits(std::string_view text, size_t& i) {
  const size_t start = i;
  while (i < text.size() && IsDigit(text[i])) ++i;
  return i - start;
}

}  // namespace

DecimalInteger ReadDecimal(std::string_view text, Sign sign) {
  bool negative = false;
  if (sign == Sign::kAllowed && !text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  size_t i = 0;
  if (SkipDigits(text, i) == 0 || i != text.size()) return {};
  // Digits only from here: from_chars can fail only by range. A negative number is read with its
  // sign so that the int64 minimum, which has no positive counterpart, is in range.
  int64_t value = 0;
  std::errc ec;
  if (negative) {
    std::string with_sign = "-";
    with_sign.append(text);
    ec = std::from_chars(with_sign.data(), with_sign.data() + with_sign.size(), value).ec;
  } else {
    ec = std::from_chars(text.data(), text.data() + text.size(), value).ec;
  }
  if (ec == std::errc::result_out_of_range) {
    return {DecimalInteger::Status::kOutOfRange, negative ? std::numeric_limits<int64_t>::min()
                                                          : std::numeric_limits<int64_t>::max()};
  }
  return {DecimalInteger::Status::kOk, value};
}

std::optional<int64_t> ParseDecimal(std::string_view text, Sign sign) {
  const DecimalInteger read = ReadDecimal(text, sign);
  if (read.status != DecimalInteger::Status::kOk) return std::nullopt;
  return read.value;
}

std::optional<double> ParseDecimalNumber(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const size_t sign_end = i;
  size_t mantissa_digits = SkipDigits(text, i);
  if (i < text.size() && text[i] == '.') {
    ++i;
    mantissa_digits += SkipDigits(text, i);
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (SkipDigits(text, i) == 0) return std::nullopt;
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

}  // namespace stashly
