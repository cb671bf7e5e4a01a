#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace stashly {

// Counts events per client address in memory and refuses an address that has reached `limit`
// counted events until `minutes` have passed since its last counted event. Events are counted
// without a time window: an address below the limit stays allowed however old its events are.
// Callers check first and count afterwards, only when the request was carried out and is the
// kind of event they count; a refused request is never counted, so refusals do not extend the
// cool-down. The address is an opaque text compared byte for byte.
//
// An entry whose cool-down has passed leaves the table at the next CheckIp of its address; until
// then a further AddIp keeps counting upward from where it was and restarts the cool-down.
// Entries that reached the limit and whose cool-down ended more than kSweepGrace ago are also
// swept now and then, so that a flood of distinct addresses cannot grow the table without bound;
// entries below the limit are never swept. The sweep gives the same answers as a table that is
// never swept for every request whose AddIp comes less than the cool-down plus kSweepGrace after
// its CheckIp (see the argument in the .cc).
//
// Thread-safe: every operation runs under the limiter's one mutex.
class IpRateLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // How long an entry at the limit is kept past its cool-down before a sweep may remove it.
  static constexpr std::chrono::minutes kSweepGrace{10};

  // `now` must not go backwards; it is a seam for tests. Cool-downs longer than tens of millions
  // of years are shortened to that.
  IpRateLimiter(int64_t limit, int64_t minutes, Clock now = std::chrono::steady_clock::now);

  // True when the address may go on. An address that reached the limit is refused while less
  // than the cool-down has passed since its last counted event; the first check after that
  // removes its entry and allows it, so counting starts again from zero.
  bool CheckIp(std::string_view ip);

  // Counts an event for the address now and returns its new count (1 for an unknown address).
  int64_t AddIp(std::string_view ip);

  // Removes every entry that reached the limit and whose cool-down ended at least kSweepGrace
  // ago. AddIp calls it as the table grows, at amortised constant cost per insertion.
  void RemoveExpiredIp();

  // The number of addresses in the table.
  size_t size() const;

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  struct ipInfo {
    int64_t count = 0;
    TimePoint time;  // of the last counted event
  };

  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  void sweepLocked(TimePoint now);  // requires mu_

  const int64_t limit_;
  const Duration cooldown_;
  const Duration sweep_after_;  // cooldown_ + kSweepGrace
  const Clock now_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, ipInfo, TextHash, std::equal_to<>> ips_;  // guarded by mu_
  size_t sweep_at_;  // guarded by mu_; the table size at which AddIp sweeps next
};

inline IpRateLimiter NewIpRateLimiter(int64_t limit, int64_t minutes) {
  return IpRateLimiter(limit, minutes);
}

}  // namespace stashly
