#include "models/db_time.h"

#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <time.h>

namespace stashly {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The fields of a written date and time, before its offset is applied.
struct CivilTime {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int64_t nanos = 0;
  int32_t offset_seconds = 0;
};

// Reads a text left to right; every method consumes input only when it succeeds.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool Done() const { return pos_ == text_.size(); }

  bool Eat(char c) {
    if (Done() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // Reads between `min` and `max` decimal digits.
  std::optional<int> Number(size_t min, size_t max) {
    size_t n = 0;
    int value = 0;
    while (n < max && pos_ + n < text_.size() && IsDigit(text_[pos_ + n])) {
      value = value * 10 + (text_[pos_ + n] - '0');
      ++n;
    }
    if (n < min) return std::nullopt;
    pos_ += n;
    return value;
  }

  // Reads an optional fraction of a second: a point or comma and at least one digit. Digits past
  // the ninth are read and dropped.
  int64_t Fraction() {
    if (pos_ + 1 >= text_.size() || (text_[pos_] != '.' && text_[pos_] != ',') ||
        !IsDigit(text_[pos_ + 1])) {
      return 0;
    }
    ++pos_;
    int64_t nanos = 0;
    int digits = 0;
    for (; !Done() && IsDigit(text_[pos_]); ++pos_, ++digits) {
      if (digits < 9) nanos = nanos * 10 + (text_[pos_] - '0');
    }
    for (; digits < 9; ++digits) nanos *= 10;
    return nanos;
  }

  // Reads a time-zone abbreviation: 3 to 5 letters optionally followed by a signed number of
  // hours ("CST", "GMT+8"), or a sign and 2 or 4 digits ("+08", "-0330").
  bool Abbreviation() {
    const size_t start = pos_;
    size_t letters = 0;
    while (!Done() && IsAlpha(text_[pos_])) ++pos_, ++letters;
    if (letters == 0) {
      if (!Eat('+') && !Eat('-')) return false;
      const size_t digits_at = pos_;
      while (!Done() && IsDigit(text_[pos_])) ++pos_;
      const size_t digits = pos_ - digits_at;
      if (digits == 2 || digits == 4) return true;
    } else if (letters >= 3 && letters <= 5) {
      if (!Eat('+') && !Eat('-')) return true;
      if (Number(1, 4)) return true;
    }
    pos_ = start;
    return false;
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  static bool IsAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

  std::string_view text_;
  size_t pos_ = 0;
};

bool ReadDate(Cursor& in, CivilTime& t) {
  const auto year = in.Number(4, 4);
  if (!year || !in.Eat('-')) return false;
  const auto month = in.Number(2, 2);
  if (!month || !in.Eat('-')) return false;
  const auto day = in.Number(2, 2);
  if (!day) return false;
  t.year = *year;
  t.month = static_cast<unsigned>(*month);
  t.day = static_cast<unsigned>(*day);
  return true;
}

bool ReadHourMinute(Cursor& in, CivilTime& t) {
  const auto hour = in.Number(1, 2);
  if (!hour || !in.Eat(':')) return false;
  const auto minute = in.Number(2, 2);
  if (!minute) return false;
  t.hour = *hour;
  t.minute = *minute;
  return true;
}

bool ReadSecond(Cursor& in, CivilTime& t) {
  if (!in.Eat(':')) return false;
  const auto second = in.Number(2, 2);
  if (!second) return false;
  t.second = *second;
  t.nanos = in.Fraction();
  return true;
}

// Reads "+hh:mm" (with_colon) or "+hhmm".
bool ReadOffset(Cursor& in, CivilTime& t, bool with_colon) {
  int sign = 1;
  if (in.Eat('-')) {
    sign = -1;
  } else if (!in.Eat('+')) {
    return false;
  }
  const auto hours = in.Number(2, 2);
  if (!hours || (with_colon && !in.Eat(':'))) return false;
  const auto minutes = in.Number(2, 2);
  if (!minutes || *hours > 23 || *minutes > 59) return false;
  t.offset_seconds = sign * (*hours * 3600 + *minutes * 60);
  return true;
}

// The instant `whole` seconds plus `nanos` (0 to 999999999) after the epoch, or nothing when it
// lies outside what Instant holds. The whole seconds alone may not fit once multiplied out even
// when the instant does (the earliest instant is 9223372037 seconds less 854775808 nanoseconds
// before the epoch), so a negative count borrows its last second from the fraction first.
std::optional<Instant> FromSeconds(int64_t whole, int64_t nanos) {
  if (whole < 0 && nanos > 0) {
    whole += 1;
    nanos -= 1'000'000'000;
  }
  int64_t count = 0;
  if (__builtin_mul_overflow(whole, int64_t{1'000'000'000}, &count) ||
      __builtin_add_overflow(count, nanos, &count)) {
    return std::nullopt;
  }
  return Instant{nanoseconds{count}};
}

// The nanoseconds past the last whole second of `instant`, 0 to 999999999. Not `instant` less
// floor<seconds>(instant): that second, in nanoseconds, lies before the first instant.
int64_t SubsecondNanos(Instant instant) {
  const int64_t nanos = instant.time_since_epoch().count() % 1'000'000'000;
  return nanos < 0 ? nanos + 1'000'000'000 : nanos;
}

// `whole` plus `nanos`, or the end of Instant's range that it lies beyond.
Instant Saturated(std::chrono::sys_seconds whole, int64_t nanos) {
  if (const std::optional<Instant> instant = FromSeconds(whole.time_since_epoch().count(), nanos)) {
    return *instant;
  }
  return whole.time_since_epoch().count() < 0 ? Instant::min() : Instant::max();
}

std::optional<ZonedTime> ToZoned(const CivilTime& t) {
  const std::chrono::year_month_day date{std::chrono::year{t.year}, std::chrono::month{t.month},
                                         std::chrono::day{t.day}};
  if (!date.ok() || t.hour > 23 || t.minute > 59 || t.second > 59) return std::nullopt;
  // Whole seconds hold any four-digit year; only the instant itself has to fit in nanoseconds.
  const std::chrono::sys_seconds utc = std::chrono::sys_days{date} + std::chrono::hours{t.hour} +
                                       std::chrono::minutes{t.minute} + seconds{t.second} -
                                       seconds{t.offset_seconds};
  const std::optional<Instant> instant = FromSeconds(utc.time_since_epoch().count(), t.nanos);
  if (!instant) return std::nullopt;
  return ZonedTime{*instant, t.offset_seconds};
}

// "2024-05-01 09:03:07.123 +0800 CST", as printed by some tools' default time format.
std::optional<ZonedTime> ParseLongForm(std::string_view text) {
  if (const size_t cut = text.find("m="); cut != std::string_view::npos) text = text.substr(0, cut);
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);

  Cursor in(text);
  CivilTime t;
  if (ReadDate(in, t) && in.Eat(' ') && ReadHourMinute(in, t) && ReadSecond(in, t) && in.Eat(' ') &&
      ReadOffset(in, t, /*with_colon=*/false) && in.Eat(' ') && in.Abbreviation() && in.Done()) {
    return ToZoned(t);
  }
  return std::nullopt;
}

// The written form and its shorter variants; see ParseDbTime.
std::optional<ZonedTime> ParseShortForms(std::string_view text) {
  if (text.ends_with('Z')) text.remove_suffix(1);
  Cursor in(text);
  CivilTime t;
  if (!ReadDate(in, t)) return std::nullopt;
  if (in.Done()) return ToZoned(t);
  if (!in.Eat(' ') && !in.Eat('T')) return std::nullopt;
  if (!ReadHourMinute(in, t)) return std::nullopt;
  if (in.Done()) return ToZoned(t);
  if (!ReadSecond(in, t)) return std::nullopt;
  if (in.Done()) return ToZoned(t);
  if (!ReadOffset(in, t, /*with_colon=*/true) || !in.Done()) return std::nullopt;
  return ToZoned(t);
}

std::string Format(const ZonedTime& time, char separator, bool z_for_utc) {
  // In whole seconds and the fraction apart: the local clock of an instant near either end of
  // Instant may lie past that end.
  const std::chrono::sys_seconds whole = floor<seconds>(time.instant);
  const std::chrono::sys_seconds local = whole + seconds{time.offset_seconds};
  const auto day = floor<days>(local);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{nanoseconds{local - day} +
                                    nanoseconds{SubsecondNanos(time.instant)}};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), separator,
                  clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  if (const int64_t nanos = clock.subseconds().count(); nanos != 0) {
    std::string fraction = fmt::format("{:09}", nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += '.';
    out += fraction;
  }
  if (z_for_utc && time.offset_seconds == 0) {
    out += 'Z';
  } else {
    const int32_t magnitude = std::abs(time.offset_seconds);
    out += fmt::format("{}{:02}:{:02}", time.offset_seconds < 0 ? '-' : '+', magnitude / 3600,
                       magnitude % 3600 / 60);
  }
  return out;
}

}  // namespace

Instant SystemNow() {
  return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

ZonedTime NowLocal() { return InLocalZone(SystemNow()); }

ZonedTime InLocalZone(Instant instant) {
  const time_t whole = floor<seconds>(instant).time_since_epoch().count();
  struct tm local {};
  if (localtime_r(&whole, &local) == nullptr) return ZonedTime{instant, 0};
  return ZonedTime{instant, static_cast<int32_t>(local.tm_gmtoff)};
}

ZonedTime AddLocalDays(Instant instant, int days_to_add) {
  const auto whole = floor<seconds>(instant);
  const int64_t nanos = SubsecondNanos(instant);
  const time_t t = whole.time_since_epoch().count();
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr ||
      __builtin_add_overflow(local.tm_mday, days_to_add, &local.tm_mday)) {
    return InLocalZone(Saturated(whole + days{days_to_add}, nanos));
  }
  local.tm_isdst = -1;  // let the zone decide the offset of the day reached
  const time_t moved = mktime(&local);
  return InLocalZone(Saturated(std::chrono::sys_seconds{seconds{moved}}, nanos));
}

std::string FormatDbTime(const ZonedTime& time) { return Format(time, ' ', false); }

namespace {

std::string UtcDate(std::chrono::sys_days day) {
  const std::chrono::year_month_day date{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

}  // namespace

std::string DayTextBefore(Instant instant) { return UtcDate(floor<days>(instant) - days(2)); }

std::string DayTextAfter(Instant instant) { return UtcDate(floor<days>(instant) + days(2)); }

std::string FormatRfc3339(const ZonedTime& time) { return Format(time, 'T', true); }

std::optional<ZonedTime> ParseRfc3339(std::string_view text) {
  Cursor in(text);
  CivilTime t;
  if (!ReadDate(in, t) || !(in.Eat('T') || in.Eat('t') || in.Eat(' '))) return std::nullopt;
  if (!ReadHourMinute(in, t) || !ReadSecond(in, t)) return std::nullopt;
  if (!(in.Eat('Z') || in.Eat('z')) && !ReadOffset(in, t, /*with_colon=*/true)) {
    return std::nullopt;
  }
  if (!in.Done()) return std::nullopt;
  return ToZoned(t);
}

std::optional<ZonedTime> ParseDbTime(std::string_view text) {
  if (auto parsed = ParseLongForm(text)) return parsed;
  return ParseShortForms(text);
}

}  // namespace stashly
