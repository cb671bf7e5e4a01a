#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "models/database.h"
#include "utils/ip_rate_limiter.h"
#include "utils/request_limiter.h"
#include "utils/result.h"

namespace stashly {

// A request limiter whose counts live in the PostgreSQL table limiter_counts, one row per
// limiter name and LimiterKey, so that every node behind a load balancer counts the same events:
// a client gains nothing by spreading its attempts. It answers as IpRateLimiter does (the limit,
// the cool-down from the last counted event, no time window below the limit, slots held by
// requests in flight), across nodes as within one.
//
// Each Reserve is one INSERT ... ON CONFLICT DO UPDATE ... WHERE <allowed> RETURNING: the row
// lock makes the check and the taking of the slot one step against every node, so N parallel
// reservations anywhere admit exactly what one process would. Commit and giving a slot back are
// one statement each. Every statement runs through Database::Write and is committed before it
// answers.
//
// Times are the node's wall clock in nanoseconds since the epoch, so the nodes' clocks must
// agree to well within kStaleReservation (NTP does). The slots held on an address stop counting
// once no slot was taken for it in kStaleReservation, so a node that dies holding slots locks
// no one out for longer than that; a request that holds its slot longer may see it dropped, and
// then its Commit still counts its event. Rows at the limit whose cool-down ended kSweepGrace
// ago, and rows with nothing counted, are deleted every kSweepEvery finished reservations.
//
// Thread-safe.
class DatabaseRateLimiter final : public RequestLimiter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // What Reserve answers when the database cannot.
  enum class OnFailure {
    kRefuse,  // fail closed: for limits that guard a secret, such as the login attempts
    kAllow,   // fail open: for limits whose requests need the database themselves anyway
  };

  static constexpr std::chrono::minutes kSweepGrace = IpRateLimiter::kSweepGrace;
  static constexpr std::chrono::minutes kStaleReservation{2};
  static constexpr uint64_t kSweepEvery = 256;

  // `name` tells this limiter's rows from the others'; `db` must outlive the limiter and have
  // the schema (MigrateSchema). `now` is a seam for tests. Cool-downs longer than tens of years
  // are shortened to that.
  DatabaseRateLimiter(
      Database& db, std::string name, int64_t limit, int64_t minutes, OnFailure on_failure,
      Clock now = [] { return std::chrono::system_clock::now(); });

  std::optional<Reservation> Reserve(std::string_view ip) override;

  // Deletes this limiter's rows that no longer change an answer: no slot held (or only stale
  // ones) and either nothing counted, or the limit reached and the cool-down over kSweepGrace
  // ago. Answers how many rows went.
  Result<int64_t> Sweep();

 private:
  void finish(const std::string& key, int64_t stamp, bool count) noexcept override;
  int64_t nowNs() const;

  Database& db_;
  const std::string name_;
  const int64_t limit_;
  const int64_t cooldown_ns_;
  const OnFailure on_failure_;
  const Clock now_;
  std::atomic<uint64_t> finished_{0};
};

// The limiter named `name` for `db`: shared through the database on PostgreSQL, where several
// nodes may serve, and kept in this process's memory on SQLite, where one process serves.
std::unique_ptr<RequestLimiter> MakeRequestLimiter(Database& db, std::string name, int64_t limit,
                                                   int64_t minutes,
                                                   DatabaseRateLimiter::OnFailure on_failure);

}  // namespace stashly
