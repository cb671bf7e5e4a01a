/*
 * Gathers the console's figures with separate queries: totals, the stored first start, then
 * yesterday and today. Read takes the day limits from GetDayBounds and passes them to
 * createdBetween. A failed query leaves its own figures at their defaults and does not stop the
 * others.
 */
#include "services/dashboard_service.h"

#include <chrono>
#include <utility>

#include "config/app_settings.h"
#include "models/database.h"
#include "models/key_value.h"

namespace stashly {
namespace {

// A sum over no rows is NULL in SQL; coalesce makes it 0.
constexpr std::string_view kTallySql = "SELECT count(*), coalesce(sum(`size`), 0) FROM `filecodes`";
// The first two conditions compare the stored time directly and only narrow the rows. instant_ns
// then decides exactly, because times written with different offsets need not sort in the order of
// their moments.
constexpr std::string_view kTallyBetweenSql =
    "SELECT count(*), coalesce(sum(`size`), 0) FROM `filecodes` "
    "WHERE `created_at` >= ? AND `created_at` < ? AND instant_ns(`created_at`) BETWEEN ? AND ?";

}  // namespace

DayBounds GetDayBounds(Instant now) {
  // Whole days counted from the Unix epoch and from 1 January of year 1 begin at the same
  // instants: both origins are midnights UTC.
  const Instant today = std::chrono::floor<std::chrono::days>(now);
  return DayBounds{
      .yesterday_start = AddLocalDays(today, -1),
      .yesterday_end = InLocalZone(today - std::chrono::nanoseconds{1}),
      .today_start = InLocalZone(today),
  };
}

// Calling an empty std::function throws, so an empty clock is replaced here and Read can call now_
// without a check.
DashboardService::DashboardService(Database& db, Clock now)
    : db_(db), now_(now ? std::move(now) : Clock(SystemNow)) {}

DashboardFigures DashboardService::Read() const {
  DashboardFigures figures;
  const Result<Tally> all = db_.Read([](Connection& conn) {
    return QueryOne(conn, kTallySql, [](const Row& row) {
      return Tally{row.Int(0), row.Int(1)};
    });
  });
  if (all) {
    figures.total_files = all->count;
    figures.storage_used = all->size;
  }
  const Result<KeyValue> start =
      db_.Read([](Connection& conn) { return First<KeyValue>(conn, "`key` = ?", kSysStartKey); });
  if (start && !start->Value.empty()) figures.sys_uptime = start->Value;

  const DayBounds bounds = GetDayBounds(now_());
  const Tally yesterday = createdBetween(bounds.yesterday_start, bounds.yesterday_end);
  figures.yesterday_count = yesterday.count;
  figures.yesterday_size = yesterday.size;
  const Tally today = createdBetween(bounds.today_start, InLocalZone(now_()));
  figures.today_count = today.count;
  figures.today_size = today.size;
  return figures;
}

DashboardService::Tally DashboardService::createdBetween(const ZonedTime& from,
                                                         const ZonedTime& to) const {
  const Result<Tally> tally = db_.Read([&](Connection& conn) {
    return QueryOne(
        conn, kTallyBetweenSql,
        [](const Row& row) {
          return Tally{row.Int(0), row.Int(1)};
        },
        DayTextBefore(from.instant), DayTextAfter(to.instant), InstantNs(from.instant),
        InstantNs(to.instant));
  });
  return tally ? *tally : Tally{};
}

}  // namespace stashly
