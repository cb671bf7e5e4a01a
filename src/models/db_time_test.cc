/*
 * Checks the text forms of stored times, the parsers that read them, the local-zone functions and
 * the day bounds, mostly through tables of cases run in a loop. SCOPED_TRACE puts the row's name
 * or text into a failure message. The moments expected in the tables are built by Utc or derived
 * from the two ends of Instant's range, so a mistake in the parser cannot hide itself. Tests that
 * depend on the local zone declare a ScopedTz before they call InLocalZone, NowLocal or
 * AddLocalDays.
 */
#include "models/db_time.h"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "scoped_tz.h"

namespace stashly {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// 28800 seconds. Offsets count seconds east of UTC, so a zone behind UTC is negative.
constexpr int32_t kPlus8 = 8 * 3600;
constexpr Instant kFirst = Instant::min();  // 1677-09-21 00:12:43.145224192 UTC
constexpr Instant kLast = Instant::max();   // 2262-04-11 23:47:16.854775807 UTC

// Adds the parts as whole seconds until `ns` turns the sum into a 64-bit nanosecond count. That
// last step would overflow for a moment outside Instant's range, so the outermost moments come
// from kFirst and kLast instead.
Instant Utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, int64_t ns = 0) {
  return std::chrono::sys_days{std::chrono::year{y} / mo / d} + hours{h} +
         std::chrono::minutes{mi} + seconds{s} + nanoseconds{ns};
}

using ::stashly::testing::ScopedTz;

// One moment with both of its written forms. They differ in the separator and, at offset zero, in
// "+00:00" against "Z".
struct FormatCase {
  const char* name;
  ZonedTime time;
  const char* db_text;
  const char* rfc3339;
};

// In the last two rows the local clock time lies outside Instant's range although the moment is
// inside it: kLast at +08:00 reads 2262-04-12 07:47:16. Adding the offset to the nanosecond count
// would overflow there, so these rows guard the order of the arithmetic.
TEST(DbTimeTest, FormatsAndReadsBack) {
  const FormatCase cases[] = {
      {"WholeSecond",
       {Utc(2024, 5, 1, 1, 3, 7), kPlus8},
       "2024-05-01 09:03:07+08:00",
       "2024-05-01T09:03:07+08:00"},
      {"SevenFractionDigits",
       {Utc(2024, 5, 1, 1, 3, 7, 123456700), kPlus8},
       "2024-05-01 09:03:07.1234567+08:00",
       "2024-05-01T09:03:07.1234567+08:00"},
      {"OneNanosecond",
       {Utc(2024, 5, 1, 1, 3, 7, 1), kPlus8},
       "2024-05-01 09:03:07.000000001+08:00",
       "2024-05-01T09:03:07.000000001+08:00"},
      {"Utc",
       {Utc(2024, 5, 1, 9, 3, 7, 500000000), 0},
       "2024-05-01 09:03:07.5+00:00",
       "2024-05-01T09:03:07.5Z"},
      {"NegativeHalfHourOffset",
       {Utc(2024, 1, 1, 2, 0, 0), -(3 * 3600 + 1800)},
       "2023-12-31 22:30:00-03:30",
       "2023-12-31T22:30:00-03:30"},
      {"BeforeTheEpoch",
       {Utc(1969, 12, 31, 23, 59, 59, 250000000), 0},
       "1969-12-31 23:59:59.25+00:00",
       "1969-12-31T23:59:59.25Z"},
      {"LastInstantEastOfUtc",
       {kLast, kPlus8},
       "2262-04-12 07:47:16.854775807+08:00",
       "2262-04-12T07:47:16.854775807+08:00"},
      {"FirstInstantWestOfUtc",
       {kFirst, -3600},
       "1677-09-20 23:12:43.145224192-01:00",
       "1677-09-20T23:12:43.145224192-01:00"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatDbTime(c.time), c.db_text);
    EXPECT_EQ(FormatRfc3339(c.time), c.rfc3339);
    // An empty optional never equals a ZonedTime, so a refused text fails here as well. The
    // comparison covers the offset, not just the moment.
    EXPECT_EQ(ParseDbTime(c.db_text), c.time);
    EXPECT_EQ(ParseDbTime(c.rfc3339), c.time);
  }
}

// `instant` is the moment left once the written offset is subtracted: 09:03:07 at -05:00 is
// 14:03:07 UTC.
struct ParseCase {
  const char* text;
  Instant instant;
  int32_t offset_seconds;
};

// The trailing "Z" goes before the offset is read, so "+08:00Z" still means +08:00. In the form
// with a zone name only the numeric offset counts: 09:03:07 -0330 is 12:33:07 UTC whatever "NST"
// stands for, and the name may itself be a number, as in "+0530 +0530".
TEST(DbTimeTest, ReadsEveryAcceptedForm) {
  const ParseCase cases[] = {
      {"2024-05-01 09:03:07+08:00", Utc(2024, 5, 1, 1, 3, 7), kPlus8},
      {"2024-05-01T09:03:07.1234567-05:00", Utc(2024, 5, 1, 14, 3, 7, 123456700), -5 * 3600},
      {"2024-05-01 09:03:07+08:00Z", Utc(2024, 5, 1, 1, 3, 7), kPlus8},
      {"2024-05-01T09:03:07Z", Utc(2024, 5, 1, 9, 3, 7), 0},
      {"2024-05-01 09:03:07.25", Utc(2024, 5, 1, 9, 3, 7, 250000000), 0},
      {"2024-05-01 09:03:07,25", Utc(2024, 5, 1, 9, 3, 7, 250000000), 0},
      {"2024-05-01 09:03:07.1234567891", Utc(2024, 5, 1, 9, 3, 7, 123456789), 0},
      {"2024-05-01 9:03:07", Utc(2024, 5, 1, 9, 3, 7), 0},
      {"2024-05-01 09:03", Utc(2024, 5, 1, 9, 3), 0},
      {"2024-05-01T09:03Z", Utc(2024, 5, 1, 9, 3), 0},
      {"2024-05-01", Utc(2024, 5, 1), 0},
      {"2024-02-29Z", Utc(2024, 2, 29), 0},
      {"2024-05-01 09:03:07.123456789 +0800 CST m=+0.000123", Utc(2024, 5, 1, 1, 3, 7, 123456789),
       kPlus8},
      {"  2024-05-01 09:03:07 -0330 NST \n", Utc(2024, 5, 1, 12, 33, 7), -(3 * 3600 + 1800)},
      {"2024-05-01 09:03:07 +0530 +0530", Utc(2024, 5, 1, 3, 33, 7), 5 * 3600 + 1800},
      {"2024-05-01 09:03:07 +0000 UTC m=+12.5", Utc(2024, 5, 1, 9, 3, 7), 0},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<ZonedTime> parsed = ParseDbTime(c.text);
    // ASSERT leaves the test at the first refused text, because the lines below dereference the
    // optional.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->instant, c.instant);
    EXPECT_EQ(parsed->offset_seconds, c.offset_seconds);
  }
}

// Near misses of the accepted forms. "2023-02-29" has the right shape but is no calendar day, "ZZ"
// keeps one letter after the single "Z" is removed, and " 2024-05-01" fails because trimming
// belongs to the zone-name form alone. One letter, as in "+0800 C", is too short for a zone name.
TEST(DbTimeTest, RejectsOtherText) {
  const char* const cases[] = {
      "",
      "garbage",
      "24-05-01",
      "2024-5-01",
      "2024-13-01",
      "2023-02-29",
      "2024-05-01 24:00:00",
      "2024-05-01 09:60:00",
      "2024-05-01 09:03:60",
      "2024-05-01 09",
      "2024-05-01X09:03:07",
      " 2024-05-01",
      "2024-05-01 09:03:07.",
      "2024-05-01 09:03:07.+08:00",
      "2024-05-01 09:03:07+0800",
      "2024-05-01 09:03:07 +08:00",
      "2024-05-01 09:03:07+08:00ZZ",
      "2024-05-01 09:03+08:00",
      "2024-05-01 09:03:07+24:00",
      "2024-05-01 09:03:07 +0800",
      "2024-05-01 09:03:07 +0800 CST extra",
      "2024-05-01 09:03:07 +0800 C",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseDbTime(text).has_value());
  }
}

// The rows without an offset mark the difference from ParseDbTime, which reads
// "2027-01-01T10:00:00" as UTC. Most accepted rows spell one moment in several ways: 10:00 at
// +08:00 is 02:00 UTC.
TEST(DbTimeTest, ReadsRfc3339WithItsOffsetOnly) {
  const struct {
    const char* text;
    // Empty when the text must be refused.
    std::optional<Instant> instant;
  } cases[] = {
      {"2027-01-01T02:00:00Z", Utc(2027, 1, 1, 2)},
      {"2027-01-01T02:00:00.000Z", Utc(2027, 1, 1, 2)},
      {"2027-01-01t02:00:00z", Utc(2027, 1, 1, 2)},
      {"2027-01-01T10:00:00+08:00", Utc(2027, 1, 1, 2)},
      {"2026-12-31T21:00:00.5-05:00", Utc(2027, 1, 1, 2, 0, 0, 500'000'000)},
      {"2027-01-01 10:00:00+08:00", Utc(2027, 1, 1, 2)},
      {"2027-01-01T10:00", std::nullopt},     // what the console once sent: no zone
      {"2027-01-01T10:00:00", std::nullopt},  // no zone
      {"2027-01-01", std::nullopt},
      {"2027-01-01T10:00+08:00", std::nullopt},
      {"2027-01-01T10:00:00+0800", std::nullopt},
      {"2027-01-01T10:00:00+08:00 ", std::nullopt},
      {"2027-02-30T10:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<ZonedTime> parsed = ParseRfc3339(c.text);
    ASSERT_EQ(parsed.has_value(), c.instant.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->instant, *c.instant);
    }
  }
}

// The limit applies to the moment, not to the clock time as written. "2262-04-12
// 01:47:16.854775807+02:00" reads later than the last instant but is exactly kLast, while
// "2262-04-11 21:47:16.854775808-02:00" reads earlier and is one nanosecond too late. For the
// fraction .9 the expected distance from kFirst is 900000000 - 145224192 = 754775808. Years 0 and
// 9999 would overflow 64 bits if they were turned into nanoseconds unchecked.
TEST(DbTimeTest, ReadsOnlyTimesThatNanosecondsHold) {
  const struct {
    const char* text;
    std::optional<Instant> instant;
    bool rfc3339;  // also a text ParseRfc3339 reads, to the same answer
  } cases[] = {
      {"1677-09-21T00:12:43.145224192Z", kFirst, true},
      {"1677-09-20 23:12:43.145224192-01:00", kFirst, true},
      {"1677-09-21 00:12:43.145224192 +0000 UTC", kFirst, false},
      // Its whole seconds times 10^9 alone lie below the first instant.
      {"1677-09-21 00:12:43.9", kFirst + nanoseconds{754'775'808}, false},
      {"1677-09-21T00:12:43.145224191Z", std::nullopt, true},
      {"1677-09-21 00:12:43", std::nullopt, false},
      {"2262-04-11T23:47:16.854775807Z", kLast, true},
      {"2262-04-12 01:47:16.854775807+02:00", kLast, true},
      {"2262-04-11 23:47:16.854775807 +0000 UTC", kLast, false},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt, true},
      {"2262-04-11 21:47:16.854775808-02:00", std::nullopt, true},
      {"2262-04-11 23:47:16.854775808 +0000 UTC", std::nullopt, false},
      {"2262-04-11 23:47:17", std::nullopt, false},
      {"9999-12-31", std::nullopt, false},
      {"9999-12-31T23:59:59.999999999+23:59", std::nullopt, true},
      {"0001-01-01", std::nullopt, false},
      {"0000-01-01T00:00:00-23:59", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<ZonedTime> parsed = ParseDbTime(c.text);
    ASSERT_EQ(parsed.has_value(), c.instant.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->instant, *c.instant);
    }
    if (c.rfc3339) {
      // Compares whole optionals: both must be empty for a refused row, and the offsets must agree
      // for an accepted one.
      EXPECT_EQ(ParseRfc3339(c.text), parsed);
    }
  }
}

// `tz` is a POSIX TZ text, whose sign is the reverse of offset_seconds: "CST-8" lies 8 hours east
// of UTC, so 28800.
struct ZoneCase {
  const char* tz;
  Instant instant;
  int32_t offset_seconds;
};

// The January and July rows share one zone but expect -18000 and -14400, so the offset must be
// looked up for the given instant and not for the current date.
TEST(DbTimeTest, TakesTheLocalZonesOffsetAndRoundTrips) {
  const ZoneCase cases[] = {
      {"UTC0", Utc(2024, 5, 1, 9, 3, 7), 0},
      {"CST-8", Utc(2024, 5, 1, 1, 3, 7), kPlus8},
      {"EST5EDT,M3.2.0,M11.1.0", Utc(2024, 1, 15, 12, 0, 0, 123000000), -5 * 3600},
      {"EST5EDT,M3.2.0,M11.1.0", Utc(2024, 7, 15, 12, 0, 0, 999999999), -4 * 3600},
      {"<+0530>-5:30", Utc(2024, 12, 31, 20, 0, 0), 5 * 3600 + 1800},
  };
  for (const ZoneCase& c : cases) {
    SCOPED_TRACE(c.tz);
    // Declared before the first call that reads the zone, and alive until the row ends.
    const ScopedTz tz(c.tz);
    const ZonedTime local = InLocalZone(c.instant);
    EXPECT_EQ(local.instant, c.instant);
    EXPECT_EQ(local.offset_seconds, c.offset_seconds);
    EXPECT_EQ(ParseDbTime(FormatDbTime(local)), local);
  }
}

TEST(DbTimeTest, NowIsInTheLocalZone) {
  const ScopedTz tz("CST-8");
  // The exact moment cannot be known beforehand, so two clock readings enclose it. This order of
  // the three calls is what makes the bounds hold.
  const auto before = std::chrono::system_clock::now();
  const ZonedTime now = NowLocal();
  const auto after = std::chrono::system_clock::now();
  EXPECT_EQ(now.offset_seconds, kPlus8);
  EXPECT_GE(now.instant, before);
  EXPECT_LE(now.instant, after);
}

// `offset_seconds` is the offset at `to`, which differs from the one at `from` when a
// daylight-saving change lies between.
struct AddDaysCase {
  const char* name;
  const char* tz;
  Instant from;
  int days;
  Instant to;
  int32_t offset_seconds;
};

// Noon in New York on 2024-03-09 is 17:00 UTC at -05:00; noon the next day is 16:00 UTC at -04:00,
// 23 hours later. Adding 24 hours would give 13:00 local time. The last two rows reach a day
// outside Instant's range and expect its nearest end.
TEST(DbTimeTest, AddsCalendarDaysInTheLocalZone) {
  // Daylight saving runs from the second Sunday in March to the first Sunday in November, which in
  // 2024 are 10 March and 3 November.
  const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";
  const AddDaysCase cases[] = {
      {"PlainWeek", "CST-8", Utc(2024, 5, 1, 1, 3, 7, 5), 7, Utc(2024, 5, 8, 1, 3, 7, 5), kPlus8},
      {"MonthEnd", "CST-8", Utc(2024, 1, 31, 1), 1, Utc(2024, 2, 1, 1), kPlus8},
      {"SpringForwardIs23Hours", kNewYork, Utc(2024, 3, 9, 17), 1, Utc(2024, 3, 10, 16), -4 * 3600},
      {"FallBackIs25Hours", kNewYork, Utc(2024, 11, 2, 16), 1, Utc(2024, 11, 3, 17), -5 * 3600},
      {"BackwardsOverSpringForward", kNewYork, Utc(2024, 3, 10, 16), -1, Utc(2024, 3, 9, 17),
       -5 * 3600},
      {"PastTheLastInstant", "CST-8", Utc(2262, 4, 10, 1), 2, kLast, kPlus8},
      {"BeforeTheFirstInstant", "UTC0", Utc(1677, 9, 22), -2, kFirst, 0},
  };
  for (const AddDaysCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedTz tz(c.tz);
    const ZonedTime moved = AddLocalDays(c.from, c.days);
    EXPECT_EQ(moved.instant, c.to);
    EXPECT_EQ(moved.offset_seconds, c.offset_seconds);
  }
}

TEST(DbTimeTest, DayTextsBoundEveryStoredFormOfAMoment) {
  // Moments around midnight and the turn of a year, written with the widest offsets there are
  // and without one: each stored text sorts inside the bounds of its own moment.
  const Instant base = Instant(std::chrono::sys_days(std::chrono::year(2024) / 12 / 31));
  for (const int minutes : {-1, 0, 60, 23 * 60 + 59, 24 * 60}) {
    const auto shift = std::chrono::minutes(minutes);
    const Instant moment = base + shift;
    // At -23:59 the base moment is written as 2024-12-30 00:01, at +23:59 as 2024-12-31 23:59, so
    // the local date can differ from the UTC date.
    for (const int32_t offset :
         {-(23 * 3600 + 59 * 60), -12 * 3600, 0, 14 * 3600, 23 * 3600 + 59 * 60}) {
      SCOPED_TRACE(FormatDbTime({moment, offset}));
      const std::string text = FormatDbTime({moment, offset});
      EXPECT_GE(text, DayTextBefore(moment));
      EXPECT_LT(text, DayTextAfter(moment));
      // The date forms read as UTC: "2024-12-31" itself sorts below its text with a time.
      EXPECT_LT(text.substr(0, 10), DayTextAfter(moment));
    }
  }
  EXPECT_EQ(DayTextBefore(base), "2024-12-29");
  EXPECT_EQ(DayTextAfter(base), "2025-01-02");
  // Two days beyond either end no longer fit an Instant, so the bounds need arithmetic in whole
  // days.
  EXPECT_EQ(DayTextBefore(kFirst), "1677-09-19");
  EXPECT_EQ(DayTextAfter(kLast), "2262-04-13");
}

}  // namespace
}  // namespace stashly
