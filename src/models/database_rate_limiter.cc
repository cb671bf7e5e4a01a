#include "models/database_rate_limiter.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace stashly {
namespace {

using std::chrono::nanoseconds;

// The stamp of a slot that the database never recorded (it failed and the limiter allowed).
constexpr int64_t kUnrecorded = std::numeric_limits<int64_t>::min();

// Keeps the cool-down plus the grace, subtracted from a time of this century, inside 64 bits.
int64_t CooldownNs(int64_t minutes) {
  constexpr int64_t kMaxMinutes = std::numeric_limits<int64_t>::max() / 4 / 60'000'000'000;
  return std::clamp(minutes, -kMaxMinutes, kMaxMinutes) * 60'000'000'000;
}

constexpr int64_t kStaleNs = nanoseconds(DatabaseRateLimiter::kStaleReservation).count();
constexpr int64_t kGraceNs = nanoseconds(DatabaseRateLimiter::kSweepGrace).count();

// In the statements below, t is the row as it was. The slots held on it stop counting when none
// was taken for kStaleReservation (`reserved_ns` is the newest). A reservation's stamp is the
// row's `reserved_epoch` when it took its slot; the epoch changes whenever the held slots start
// from zero (all given back, or dropped as stale), so a slot that was dropped is never given back
// a second time out of somebody else's.

// The counted events as Reserve sees them: an address at the limit whose cool-down has passed
// starts afresh. Arguments: the limit, now minus the cool-down.
constexpr std::string_view kCounted =
    "(CASE WHEN t.`count` >= ? AND t.`last_ns` <= ? THEN 0 ELSE t.`count` END)";
// The slots that still count. Argument: now minus kStaleReservation.
constexpr std::string_view kHeld = "(CASE WHEN t.`reserved_ns` <= ? THEN 0 ELSE t.`reserved` END)";

const std::string& ReserveSql() {
  static const std::string sql =
      "INSERT INTO `limiter_counts` AS t (`name`, `key`, `count`, `last_ns`, `reserved`, "
      "`reserved_ns`, `reserved_epoch`) VALUES (?, ?, 0, 0, 1, ?, ?) "
      "ON CONFLICT (`name`, `key`) DO UPDATE SET `count` = " +
      std::string(kCounted) + ", `reserved` = " + std::string(kHeld) +
      " + 1, `reserved_ns` = GREATEST(t.`reserved_ns`, ?), `reserved_epoch` = CASE WHEN " +
      std::string(kHeld) + " = 0 THEN ? ELSE t.`reserved_epoch` END WHERE " +
      std::string(kCounted) + " + " + std::string(kHeld) + " < ? RETURNING `reserved_epoch`";
  return sql;
}

// Counts an event, recreating the row if a sweep took it, and frees the slot if it still counts.
constexpr std::string_view kCommitSql =
    "INSERT INTO `limiter_counts` AS t (`name`, `key`, `count`, `last_ns`, `reserved`, "
    "`reserved_ns`, `reserved_epoch`) VALUES (?, ?, 1, ?, 0, 0, 0) "
    "ON CONFLICT (`name`, `key`) DO UPDATE SET `count` = t.`count` + 1, "
    "`last_ns` = GREATEST(t.`last_ns`, ?), `reserved` = CASE WHEN t.`reserved` > 0 AND "
    "t.`reserved_epoch` = ? THEN t.`reserved` - 1 ELSE t.`reserved` END";

constexpr std::string_view kGiveBackSql =
    "UPDATE `limiter_counts` SET `reserved` = `reserved` - 1 WHERE `name` = ? AND `key` = ? AND "
    "`reserved` > 0 AND `reserved_epoch` = ?";

// A row with nothing counted answers as no row; one at the limit whose cool-down ended kSweepGrace
// ago answers as no row to every request that counts its event within that long of reserving
// (the argument in ip_rate_limiter.cc holds here as well). Rows below the limit are kept.
constexpr std::string_view kSweepSql =
    "DELETE FROM `limiter_counts` WHERE `name` = ? AND (`reserved` = 0 OR `reserved_ns` <= ?) "
    "AND (`count` = 0 OR (`count` >= ? AND `last_ns` <= ?))";

}  // namespace

DatabaseRateLimiter::DatabaseRateLimiter(Database& db, std::string name, int64_t limit,
                                         int64_t minutes, OnFailure on_failure, Clock now)
    : db_(db),
      name_(std::move(name)),
      limit_(limit),
      cooldown_ns_(CooldownNs(minutes)),
      on_failure_(on_failure),
      now_(std::move(now)) {}

int64_t DatabaseRateLimiter::nowNs() const {
  return std::chrono::duration_cast<nanoseconds>(now_().time_since_epoch()).count();
}

std::optional<RequestLimiter::Reservation> DatabaseRateLimiter::Reserve(std::string_view ip) {
  std::string key = LimiterKey(ip);
  const int64_t now = nowNs();
  const int64_t cooled = now - cooldown_ns_;
  const int64_t stale = now - kStaleNs;
  // One row or none: none when the address is refused.
  const Result<std::optional<int64_t>> epoch =
      db_.Write([&](Connection& conn) -> Result<std::optional<int64_t>> {
        std::optional<int64_t> taken;
        const Result<std::vector<int64_t>> rows = QueryAll(
            conn, ReserveSql(), [](const Row& row) { return row.Int(0); }, name_, key, now, now,
            limit_, cooled, stale, now, stale, now, limit_, cooled, stale, limit_);
        if (!rows) return rows.error();
        if (!rows->empty()) taken = rows->front();
        return taken;
      });
  if (!epoch) {
    // The failed statement has been logged. A refused login costs an administrator a retry while
    // the database is down, an allowed one would let guessing go on uncounted; every other
    // limited request needs the database for its own work, so refusing it protects nothing.
    if (on_failure_ == OnFailure::kRefuse) return std::nullopt;
    return reservation(std::move(key), kUnrecorded);
  }
  if (!epoch->has_value()) return std::nullopt;
  return reservation(std::move(key), **epoch);
}

void DatabaseRateLimiter::finish(const std::string& key, int64_t stamp, bool count) noexcept {
  if (stamp == kUnrecorded) return;
  const int64_t now = nowNs();
  // A failure loses this one event or leaves the slot held until it goes stale; either is logged.
  (void)db_.Write([&](Connection& conn) {
    return count ? Exec(conn, kCommitSql, name_, key, now, now, stamp)
                 : Exec(conn, kGiveBackSql, name_, key, stamp);
  });
  if (++finished_ % kSweepEvery == 0) (void)Sweep();
}

Result<int64_t> DatabaseRateLimiter::Sweep() {
  const int64_t now = nowNs();
  return db_.Write([&](Connection& conn) {
    return Exec(conn, kSweepSql, name_, now - kStaleNs, limit_, now - cooldown_ns_ - kGraceNs);
  });
}

std::unique_ptr<RequestLimiter> MakeRequestLimiter(Database& db, std::string name, int64_t limit,
                                                   int64_t minutes,
                                                   DatabaseRateLimiter::OnFailure on_failure) {
  if (db.dialect() == SqlDialect::kPostgres) {
    return std::make_unique<DatabaseRateLimiter>(db, std::move(name), limit, minutes, on_failure);
  }
  return std::make_unique<IpRateLimiter>(limit, minutes);
}

}  // namespace stashly
