#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace stashly {

// Numbers read from requests, settings and the environment. An integer is ASCII digits filling
// the whole text, after at most one sign when signs are allowed; no spaces, no other bases, no
// digit separators.

enum class Sign {
  kAllowed,  // "+5", "-5" and "5"
  kNone,     // "5" only, as in Content-Length, a Range or a port
};

struct DecimalInteger {
  enum class Status { kOk, kInvalid, kOutOfRange };
  Status status = Status::kInvalid;
  // The number when kOk; the nearest end of the int64 range when kOutOfRange; 0 when kInvalid.
  int64_t value = 0;
};

DecimalInteger ReadDecimal(std::string_view text, Sign sign = Sign::kAllowed);

// The number when `text` is an integer within the int64 range, else nullopt.
std::optional<int64_t> ParseDecimal(std::string_view text, Sign sign = Sign::kAllowed);

// A finite number: an optional sign, digits with an optional fraction (at least one digit in
// all), and an optional exponent ("1.5", "-2e3", ".5", "5."). Words such as NaN or Inf and
// hexadecimal forms are refused: nullopt.
std::optional<double> ParseDecimalNumber(std::string_view text);

}  // namespace stashly
