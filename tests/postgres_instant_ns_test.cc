/*
 * Feeds the same texts to ParseDbTime in this process and to the SQL function instant_ns on a
 * PostgreSQL server, and demands the same nanoseconds or the same refusal from both. The fixture
 * takes a fresh database for each test, installs the function there, and keeps one connection with
 * a prepared call to it. One test walks a fixed table of accepted and refused texts; the other
 * builds texts from random instants, so the right answer is known without trusting either parser.
 */
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <pqxx/pqxx>

#include "models/db_time.h"
#include "models/postgres_functions.h"
#include "postgres_server.h"

namespace stashly {
namespace {

using ::stashly::testing::PostgresDatabaseTest;

// What the SQLite connections' instant_ns answers for a text.
std::optional<int64_t> ParsedNs(std::string_view text) {
  // A refused text becomes nullopt here and in InstantNs, so the two answers can be compared
  // directly as optionals.
  const std::optional<ZonedTime> parsed = ParseDbTime(text);
  if (!parsed) return std::nullopt;
  return parsed->instant.time_since_epoch().count();
}

class PostgresInstantNsTest : public PostgresDatabaseTest {
 protected:
  void SetUp() override {
    PostgresDatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so control still
    // arrives here, with no database to connect to. connection_ then stays null, and gtest does
    // not run the test body.
    if (IsSkipped() || HasFatalFailure()) return;
    connection_ = std::make_unique<pqxx::connection>(url_);
    pqxx::work work{*connection_};
    work.exec0(std::string(PostgresInstantNsFunction()));
    // Without the commit the function would be rolled back when `work` goes out of scope. It also
    // has to exist before the next statement, because PostgreSQL resolves function names when it
    // prepares a query.
    work.commit();
    connection_->prepare("instant_ns", "SELECT instant_ns($1)");
  }

  // A refusal has to come back as SQL NULL: if the function raised an error instead, pqxx would
  // throw and the test would fail. exec_prepared1 likewise throws unless there is exactly one row.
  std::optional<int64_t> InstantNs(std::string_view text) {
    pqxx::nontransaction work{*connection_};
    const pqxx::row row = work.exec_prepared1("instant_ns", std::string(text));
    if (row[0].is_null()) return std::nullopt;
    return row[0].as<int64_t>();
  }

  // Carries one transaction object at a time, which is why InstantNs opens its own and lets it end
  // before returning.
  std::unique_ptr<pqxx::connection> connection_;
};

// Both parsers must agree on each text, and `accepted` says whether they should take it at all.
// For example, "1969-12-31 23:59:59.25+00:00" is 750 ms before the epoch, so both must give
// -750000000, while "2262-04-11 23:47:16.854775808" is one nanosecond past the largest int64_t and
// must be refused by both.
TEST_F(PostgresInstantNsTest, AgreesWithParseDbTime) {
  const struct {
    const char* text;
    bool accepted;
  } cases[] = {
      // The written form and its shorter variants.
      {"2024-05-01 09:03:07+08:00", true},
      {"2024-05-01 09:03:07.1234567+08:00", true},
      {"2024-05-01 09:03:07.000000001+08:00", true},
      {"2024-05-01 09:03:07.5+00:00", true},
      {"2023-12-31 22:30:00-03:30", true},
      {"1969-12-31 23:59:59.25+00:00", true},
      {"1969-12-31T23:59:59.25Z", true},
      {"2024-05-01T09:03:07.1234567-05:00", true},
      {"2024-05-01 09:03:07+08:00Z", true},
      {"2024-05-01T09:03:07Z", true},
      {"2024-05-01 09:03:07.25", true},
      {"2024-05-01 09:03:07,25", true},
      {"2024-05-01 09:03:07.1234567891", true},
      {"2024-05-01 09:03:07.123456789012", true},
      {"2024-05-01 09:03:07.5", true},
      {"2024-05-01 9:03:07", true},
      {"2024-05-01 9:03", true},
      {"2024-05-01 09:03", true},
      {"2024-05-01T09:03Z", true},
      {"2024-05-01", true},
      {"2024-05-01Z", true},
      {"2024-05-01 09:03:07-00:00", true},
      {"2024-05-01 00:00:00+23:59", true},
      {"2024-05-01 23:59:59.999999999-23:59", true},
      // The long form, cut at "m=" and trimmed.
      {"2024-05-01 09:03:07.123456789 +0800 CST m=+0.000123", true},
      {"  2024-05-01 09:03:07 -0330 NST \n", true},
      {"\v2024-05-01 09:03:07 +0800 CST\t", true},
      {"2024-05-01 09:03:07 +0530 +0530", true},
      {"2024-05-01 09:03:07 +0000 UTC m=+12.5", true},
      {"2024-05-01 09:03:07 +0800 CSTm=x", true},
      {"2024-05-01 9:03:07,5 +0800 GMT+8", true},
      {"2024-05-01 09:03:07 +0800 GMT+0800", true},
      {"2024-05-01 09:03:07 -2359 +05", true},
      // The epoch, and the ends of 64-bit nanoseconds and the times just past them.
      {"1970-01-01", true},
      {"1970-01-01 00:00:00.000000001+00:00", true},
      {"1969-12-31 23:59:59.999999999", true},
      {"1900-01-01 00:00:00+00:00", true},
      {"1677-09-21 00:12:44", true},
      {"1677-09-21 00:12:43.145224192", true},
      {"1677-09-20 23:12:43.145224192-01:00", true},
      {"2262-04-11 23:47:16.854775807", true},
      {"2262-04-11 23:47:16.854775807+00:00", true},
      {"2262-04-12 01:47:16.854775807+02:00", true},
      {"1677-09-21 00:12:43.145224191", false},
      {"2262-04-11 23:47:16.854775808", false},
      {"9999-12-31", false},
      {"9999-12-31 23:59:59.999999999+00:00", false},
      {"0000-01-01", false},
      {"1600-02-29", false},
      // Leap days and the ends of months.
      {"2024-02-29 12:00:00+01:00", true},
      {"2000-02-29", true},
      {"2024-12-31 23:59:59", true},
      {"2023-02-29", false},
      {"1900-02-29", false},
      {"2100-02-29", false},
      {"2024-04-31", false},
      {"2024-01-32", false},
      {"2024-00-10", false},
      {"2024-01-00", false},
      {"2024-13-01", false},
      {"2024-02-30 09:03:07 +0800 CST", false},
      // Clock fields out of range: no 24:00, no leap second.
      {"2024-05-01 24:00:00", false},
      {"2024-05-01 24:00", false},
      {"2024-05-01 09:60:00", false},
      {"2024-05-01 09:03:60", false},
      {"2024-05-01T23:59:60Z", false},
      {"2024-05-01 09:03:60 +0800 CST", false},
      {"2024-05-01 09:03:07+24:00", false},
      {"2024-05-01 09:03:07+00:60", false},
      {"2024-05-01 09:03:07 +2400 CST", false},
      // Other text.
      {"", false},
      {"Z", false},
      {"garbage", false},
      {"24-05-01", false},
      {"2024-5-01", false},
      {"20245-05-01", false},
      {"2024-05-01 09", false},
      {"2024-05-01 123:00", false},
      {"2024-05-01X09:03:07", false},
      {"2024-05-01t09:03:07", false},
      {"2024-05-01 09:03:07z", false},
      {" 2024-05-01", false},
      {"2024-05-01 ", false},
      {"2024-05-01m=1", false},
      {"2024-05-01 09:03:07.", false},
      {"2024-05-01 09:03:07.+08:00", false},
      {"2024-05-01 09:03:07+0800", false},
      {"2024-05-01 09:03:07 +08:00", false},
      {"2024-05-01 09:03:07+08:00ZZ", false},
      {"2024-05-01 09:03+08:00", false},
      {"2024-05-01 09:03:07 +0800", false},
      {"2024-05-01 09:03:07 +0800 CST extra", false},
      {"2024-05-01 09:03:07 +0800 C", false},
      {"2024-05-01 09:03:07 +0800 ABCDEF", false},
      {"2024-05-01 09:03:07 +0800 GMT+08000", false},
      {"2024-05-01 09:03:07 +0800 GMT+", false},
      {"2024-05-01 09:03:07 +0800 +053", false},
      {"2024-05-01T09:03:07 +0800 CST", false},
      {"2024-05-01 09:03:07 +0800 ÇST", false},
      {"２０２４-05-01", false},
      {"٢٠٢٤-05-01", false},
      {"2024-05-01 ٠٩:03", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<int64_t> expected = ParsedNs(c.text);
    // Pins the expected verdict itself; comparing only the two parsers would let a text pass that
    // both wrongly accept or both wrongly refuse.
    ASSERT_EQ(expected.has_value(), c.accepted);
    EXPECT_EQ(InstantNs(c.text), expected);
  }
  pqxx::nontransaction work{*connection_};
  // A NULL argument must give NULL, not an error. ParseDbTime has no counterpart to this case, so
  // it stands outside the table.
  EXPECT_TRUE(work.exec1("SELECT instant_ns(NULL)")[0].is_null());
}

// Written times of random instants and offsets, in the written form, with a "T" and a "Z", and in
// the long form, read back to the nanosecond.
TEST_F(PostgresInstantNsTest, ReadsBackRandomWrittenTimes) {
  // The fixed seed repeats the same engine output on each run, so a failure can be reproduced.
  std::mt19937_64 random(20240501);
  // 1680-01-01 to 2260-01-01, clear of the ends of 64-bit nanoseconds.
  std::uniform_int_distribution<int64_t> seconds(-9'151'488'000, 9'151'488'000);
  // Added to a count of whole seconds, also before the epoch: -1 s and 250000000 ns make
  // -750000000.
  std::uniform_int_distribution<int64_t> nanos(0, 999'999'999);
  // Whole minutes up to 23:59 either way, since the written offset has only hours and minutes.
  std::uniform_int_distribution<int32_t> offset_minutes(-(23 * 60 + 59), 23 * 60 + 59);
  constexpr int64_t kPrecisions[] = {1'000'000'000, 1'000'000, 1'000, 100, 1};
  for (int i = 0; i < 2000; ++i) {
    const int64_t precision = kPrecisions[i % std::size(kPrecisions)];
    // Integer division cuts the fraction to the chosen precision: 123456789 becomes 0 for
    // 1'000'000'000, 123000000 for 1'000'000 and 123456700 for 100. This covers fractions of
    // different lengths, including none.
    const int64_t ns = seconds(random) * 1'000'000'000 + nanos(random) / precision * precision;
    // Each seventh time has offset zero, which a random draw would seldom give. As 5 and 7 share
    // no factor, each precision meets it.
    const ZonedTime time{Instant(std::chrono::nanoseconds(ns)),
                         i % 7 == 0 ? 0 : offset_minutes(random) * 60};
    const std::string written = FormatDbTime(time);
    // "+08:00" at the end becomes " +0800 CST".
    const std::string offset = written.substr(written.size() - 6);
    // Skips the colon at index 3 of the offset. The label stays "CST" whatever the offset is, so
    // the result must come from the digits and not from the zone's name.
    const std::string long_form = written.substr(0, written.size() - 6) + " " +
                                  offset.substr(0, 3) + offset.substr(4) + " CST m=+0.5";
    std::string with_t = written + "Z";
    // Index 10 is the space after the ten characters of the date, which holds because the years
    // here have four digits. The "Z" follows an offset, and the offset must still count.
    with_t[10] = 'T';
    for (const std::string& text : {written, with_t, long_form}) {
      SCOPED_TRACE(text);
      ASSERT_EQ(ParsedNs(text), ns);
      ASSERT_EQ(InstantNs(text), ns);
    }
  }
}

}  // namespace
}  // namespace stashly
