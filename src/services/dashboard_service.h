#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "models/db_time.h"

namespace stashly {

class Database;

// The creation-time bounds of the console's two days, both inclusive. Today begins at 00:00 UTC
// of the current UTC date (in a zone at UTC+8 that is 08:00 local time); yesterday begins at the
// same local clock time one calendar day earlier (24 hours earlier except across a
// daylight-saving change) and ends one nanosecond before today. Each bound carries the local
// zone's offset at that instant, as creation times are stored.
struct DayBounds {
  ZonedTime yesterday_start;
  ZonedTime yesterday_end;
  ZonedTime today_start;
};

// The day bounds for the moment `now`, in the machine's local zone.
DayBounds GetDayBounds(Instant now);

// The console's figures. Sizes are sums of `size` in bytes.
struct DashboardFigures {
  int64_t total_files = 0;
  int64_t storage_used = 0;
  std::string sys_uptime = "0";  // the stored first start (Unix milliseconds) as it is stored
  int64_t yesterday_count = 0;
  int64_t yesterday_size = 0;
  int64_t today_count = 0;
  int64_t today_size = 0;
};

// Counts share records for the console: all of them, and those created yesterday and today
// (GetDayBounds; today ends at the moment read after yesterday's count). Creation times are
// compared as moments, whatever offset each stored time carries. Holds a reference to the shared
// database, which must outlive it; keeps no state, so it is thread-safe.
class DashboardService {
 public:
  using Clock = std::function<Instant()>;

  // `now` is a seam for tests; an empty one gives the system clock.
  explicit DashboardService(Database& db, Clock now = {});

  // The figures as they stand. A query that fails counts as one that found nothing (0, and
  // "0" for the first start), as does a missing or empty first-start row.
  DashboardFigures Read() const;

 private:
  struct Tally {
    int64_t count = 0;
    int64_t size = 0;
  };
  // Records created between `from` and `to`, both inclusive; nothing on a failed query.
  Tally createdBetween(const ZonedTime& from, const ZonedTime& to) const;

  Database& db_;
  const Clock now_;
};

}  // namespace stashly
