/*
 * Tests that the dashboard's day figures split at UTC midnight, while the length of the day before
 * follows the local zone. The first test checks GetDayBounds directly; the others store rows, set
 * the fixture's clock and compare what DashboardService::Read returns, on both database engines.
 * The time zone is part of the input, so a ScopedTz is in place before the code under test runs.
 */
#include "services/dashboard_service.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/schema.h"
#include "models/test_database.h"
#include "scoped_tz.h"

namespace stashly {
namespace {

using ::stashly::testing::ScopedTz;
using std::chrono::hours;
using std::chrono::nanoseconds;

Instant Utc(int y, unsigned mo, unsigned d, int h) {
  return std::chrono::sys_days{std::chrono::year{y} / mo / d} + hours{h};
}

// POSIX zone strings count westward, so "CST-8" is eight hours ahead of UTC. In
// LocalDateAheadOfUtcDate, 20:00 UTC is already 04:00 on 2 May locally, yet today still begins at
// 00:00 UTC on 1 May.
TEST(DayBoundsTest, TodayBeginsAtUtcMidnightAndYesterdayOneLocalDayEarlier) {
  struct Case {
    const char* name;
    const char* tz;
    Instant now;
    // Expected bounds, each as an instant and its UTC offset in seconds; yesterday ends one
    // nanosecond before today starts, so the two days leave no gap.
    DayBounds bounds;
  };
  const Case cases[] = {
      {"EastOfUtc",
       "CST-8",
       Utc(2024, 5, 1, 12),
       {{Utc(2024, 4, 30, 0), 8 * 3600},
        {Utc(2024, 5, 1, 0) - nanoseconds{1}, 8 * 3600},
        {Utc(2024, 5, 1, 0), 8 * 3600}}},
      {"LocalDateAheadOfUtcDate",
       "CST-8",
       Utc(2024, 5, 1, 20),
       {{Utc(2024, 4, 30, 0), 8 * 3600},
        {Utc(2024, 5, 1, 0) - nanoseconds{1}, 8 * 3600},
        {Utc(2024, 5, 1, 0), 8 * 3600}}},
      {"UtcMidnightExactly",
       "UTC0",
       Utc(2024, 1, 1, 0),
       {{Utc(2023, 12, 31, 0), 0},
        {Utc(2024, 1, 1, 0) - nanoseconds{1}, 0},
        {Utc(2024, 1, 1, 0), 0}}},
      // Clocks went forward on 10 March: yesterday began 23 hours before today.
      {"AcrossDaylightSaving",
       "EST5EDT,M3.2.0,M11.1.0",
       Utc(2024, 3, 11, 12),
       {{Utc(2024, 3, 10, 1), -5 * 3600},
        {Utc(2024, 3, 11, 0) - nanoseconds{1}, -4 * 3600},
        {Utc(2024, 3, 11, 0), -4 * 3600}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // GetDayBounds is given just the instant, so the zone has to be set before the call.
    const ScopedTz zone(c.tz);
    const DayBounds bounds = GetDayBounds(c.now);
    EXPECT_EQ(bounds.yesterday_start, c.bounds.yesterday_start);
    EXPECT_EQ(bounds.yesterday_end, c.bounds.yesterday_end);
    EXPECT_EQ(bounds.today_start, c.bounds.today_start);
  }
}

class DashboardServiceTest : public OnBothEngines<TempDatabaseTest> {
 protected:
  // The base SetUp runs first because db() is used straight after it. The service is built last,
  // over a migrated schema, and its clock reads now_ at each call, so a test can move the time
  // later.
  void SetUp() override {
    TempDatabaseTest::SetUp();
    ASSERT_TRUE(MigrateSchema(db()).has_value());
    dashboard_.emplace(db(), [this] { return now_; });
  }

  void AddShare(const std::string& code, int64_t size, const std::string& created_at) {
    Run({"INSERT INTO filecodes (code, size, created_at) VALUES ('" + code + "', " +
         std::to_string(size) + ", '" + created_at + "')"});
  }

  const ScopedTz zone_{"CST-8"};
  Instant now_ = Utc(2024, 5, 1, 12);  // 20:00 local
  std::optional<DashboardService> dashboard_;
};

INSTANTIATE_ON_BOTH_ENGINES(DashboardServiceTest);

// Sizes are powers of two, so a sum shows which rows were counted: yesterday's 6 is 2 + 4, today's
// 24 is 8 + 16. The rows of 1 and 32 lie outside both days and show up in the totals alone.
TEST_P(DashboardServiceTest, SplitsDaysAtUtcMidnight) {
  AddShare("10001", 1, "2024-04-30 07:59:59.9+08:00");   // before yesterday
  AddShare("10002", 2, "2024-04-30 08:00:00+08:00");     // yesterday's first moment
  AddShare("10003", 4, "2024-05-01 07:59:59+08:00");     // yesterday
  AddShare("10004", 8, "2024-05-01 08:00:00+08:00");     // today's first moment
  AddShare("10005", 16, "2024-05-01 20:00:00+08:00");    // now
  AddShare("10006", 32, "2024-05-01 20:00:00.5+08:00");  // after now
  Run({"INSERT INTO keyvalue (key, value) VALUES ('sys_start', '1714521600000')"});

  const DashboardFigures figures = dashboard_->Read();
  EXPECT_EQ(figures.total_files, 6);
  EXPECT_EQ(figures.storage_used, 63);
  EXPECT_EQ(figures.sys_uptime, "1714521600000");
  EXPECT_EQ(figures.yesterday_count, 2);
  EXPECT_EQ(figures.yesterday_size, 6);
  EXPECT_EQ(figures.today_count, 2);
  EXPECT_EQ(figures.today_size, 24);
}

TEST_P(DashboardServiceTest, EmptyDatabaseGivesZeros) {
  // First without a first-start row, then with an empty one.
  for (const bool with_row : {false, true}) {
    SCOPED_TRACE(with_row);
    if (with_row) Run({"INSERT INTO keyvalue (key, value) VALUES ('sys_start', '')"});
    const DashboardFigures figures = dashboard_->Read();
    EXPECT_EQ(figures.total_files, 0);
    EXPECT_EQ(figures.storage_used, 0);
    // A missing row and an empty value both have to read as "0".
    EXPECT_EQ(figures.sys_uptime, "0");
    EXPECT_EQ(figures.yesterday_count + figures.today_count, 0);
    EXPECT_EQ(figures.yesterday_size + figures.today_size, 0);
  }
}

// Creation times count by the moment they denote, whatever offset each was stored with: the
// texts of these rows sort on the wrong side of the day bounds.
TEST_P(DashboardServiceTest, CountsCreationMomentsWhateverTheirOffsets) {
  struct Row {
    const char* created_at;
    char day;  // 'y' yesterday, 't' today, '-' neither
  };
  struct Case {
    const char* name;
    const char* tz;
    Instant now;
    std::vector<Row> rows;
  };
  // Converting to UTC shows the expected day. In EastOfUtc, 23:30 at -01:00 on 30 April is 00:30
  // on 1 May, hence today, though its text carries yesterday's date.
  const Case cases[] = {
      {"EastOfUtc",
       "CST-8",
       Utc(2024, 5, 1, 12),
       {{"2024-04-30 23:30:00-01:00", 't'},
        {"2024-05-01 07:00:00+00:00", 't'},
        {"2024-04-30 16:30:00-08:00", 't'},
        {"2024-04-30 23:59:59+00:00", 'y'},
        {"2024-05-01 12:00:01+00:00", '-'}}},
      {"WestOfUtc",
       "PST8PDT,M3.2.0,M11.1.0",
       Utc(2024, 5, 1, 12),
       {{"2024-05-01 01:00:00+08:00", 'y'},
        {"2024-04-30 18:00:00-07:00", 't'},
        {"2024-04-29 23:00:00-07:00", 'y'},
        {"2024-04-29 16:59:59-07:00", '-'}}},
      // 01:00 to 02:00 came twice on 3 November: first at -04:00, then at -05:00. Now is 01:40
      // of the second pass.
      {"AcrossDaylightSaving",
       "EST5EDT,M3.2.0,M11.1.0",
       Utc(2024, 11, 3, 6) + std::chrono::minutes{40},
       {{"2024-11-03 01:50:00-04:00", 't'},
        {"2024-11-03 01:30:00-05:00", 't'},
        {"2024-11-03 01:50:00-05:00", '-'},
        {"2024-11-02 20:30:00-04:00", 't'},
        {"2024-11-02 19:30:00-04:00", 'y'}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedTz zone(c.tz);
    now_ = c.now;
    // The cases share one database, so the previous case's rows have to go before the sums start
    // again.
    Run({"DELETE FROM filecodes"});
    int64_t yesterday = 0;
    int64_t today = 0;
    int n = 0;
    for (const Row& row : c.rows) {
      // Row n, counted from 0, weighs 2^n: in EastOfUtc today adds up to 1 + 2 + 4 = 7, yesterday
      // to 8, and the last row's 16 belongs to neither.
      const int64_t size = int64_t{1} << n;
      AddShare(std::to_string(20000 + n++), size, row.created_at);
      if (row.day == 'y') yesterday += size;
      if (row.day == 't') today += size;
    }
    const DashboardFigures figures = dashboard_->Read();
    EXPECT_EQ(figures.yesterday_size, yesterday);
    EXPECT_EQ(figures.today_size, today);
  }
}

}  // namespace
}  // namespace stashly
