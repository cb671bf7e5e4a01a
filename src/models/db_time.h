#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace stashly {

// A point in time, in nanoseconds since the Unix epoch (UTC). The signed 64-bit count reaches
// from 1677-09-21 00:12:43.145224192 to 2262-04-11 23:47:16.854775807 UTC.
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// A point in time together with the UTC offset it is written in. Stored times keep the offset
// they were made with, so a value read from the database and written back is unchanged.
struct ZonedTime {
  Instant instant{};
  int32_t offset_seconds = 0;  // east of UTC; +08:00 is 28800

  friend bool operator==(const ZonedTime&, const ZonedTime&) = default;
};

// The current moment, read from the system clock.
Instant SystemNow();

// The current time in the machine's local zone.
ZonedTime NowLocal();

// `instant` with the offset that the machine's local zone has at that instant. The zone is read
// from TZ as the C library last loaded it (tzset).
ZonedTime InLocalZone(Instant instant);

// `instant` moved by `days` calendar days in the local zone: the same local clock time on the
// day reached, which is not a multiple of 24 hours away across a daylight-saving change. A day
// reached beyond either end of Instant's range gives that end.
ZonedTime AddLocalDays(Instant instant, int days);

// The stored text form: "2024-05-01 09:03:07.1234567+08:00". The fraction appears only when it
// is not zero, with trailing zeros removed; the offset is always written, UTC as "+00:00".
// Seconds of an offset that is not a whole number of minutes are not written.
std::string FormatDbTime(const ZonedTime& time);

// Reads a time column's text. Accepted, first match wins:
//   "2024-05-01 09:03:07.123 +0800 CST" (anything from the first "m=" on is cut off and the
//   rest trimmed first);
// then, after removing one trailing "Z", with a space or a "T" between date and time:
//   "2024-05-01 09:03:07.123+08:00", "2024-05-01 09:03:07.123", "2024-05-01 09:03",
//   "2024-05-01".
// Fractions have 1 or more digits (a comma may stand for the point; digits past the ninth are
// dropped) and the hour may have one digit. A text without an offset is UTC. Only the first
// form is trimmed: the others must fill the text exactly. Returns nothing for any other text,
// and for a time outside the range of Instant.
std::optional<ZonedTime> ParseDbTime(std::string_view text);

// An RFC 3339 date-time with its offset: "2024-05-01T09:03:07.123+08:00" or
// "2024-05-01T01:03:07Z" ("T" or a space between date and time, in either case; seconds
// required; any number of fraction digits, past the ninth dropped; as in ParseDbTime, the hour
// may have one digit and a comma may stand for the point). Nothing for any other text, a text
// without an offset included, and nothing for a time outside the range of Instant.
std::optional<ZonedTime> ParseRfc3339(std::string_view text);

// Bounds that let an index on a time column narrow a search by moment, which instant_ns then
// decides exactly. Every text ParseDbTime reads begins with its local date ("2024-05-01") and no
// offset reaches two days, so a stored time at or after `instant` never sorts below
// DayTextBefore(instant), and one at or before `instant` always sorts below DayTextAfter(instant).
// Both are a UTC date, "YYYY-MM-DD": two days before, and two days after, `instant`.
std::string DayTextBefore(Instant instant);
std::string DayTextAfter(Instant instant);

// The JSON form: "2024-05-01T09:03:07.1234567+08:00", with "Z" for a zero offset.
std::string FormatRfc3339(const ZonedTime& time);

}  // namespace stashly
