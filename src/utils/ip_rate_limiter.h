#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "utils/request_limiter.h"
#include "utils/text.h"

namespace stashly {

// Counts events per client address in memory and refuses an address that has reached `limit`
// counted events until `minutes` have passed since its last counted event. Events are counted
// without a time window: an address below the limit stays allowed however old its events are.
// Callers check first and count afterwards, only when the request was carried out and is the
// kind of event they count; a refused request is never counted, so refusals do not extend the
// cool-down.
//
// Addresses are keyed by LimiterKey: an IPv6 address by its /64 network, since one subscriber
// commonly holds a whole /64; an IPv4 address (and an IPv6 address that embeds one) by the
// whole address; any other text byte for byte.
//
// Reserve makes the check and the count one step, so that requests in flight at the same time
// cannot all pass a check before any of them is counted: each holds a slot until it is counted
// or given back, and a reservation is refused while the counted events plus the slots held reach
// the limit. Used sequentially, Reserve then Commit answers exactly as CheckIp then AddIp.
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
class IpRateLimiter final : public RequestLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // How long an entry at the limit is kept past its cool-down before a sweep may remove it.
  static constexpr std::chrono::minutes kSweepGrace{10};

  // `now` must not go backwards; it is a seam for tests. Cool-downs longer than tens of millions
  // of years are shortened to that.
  IpRateLimiter(int64_t limit, int64_t minutes, Clock now = std::chrono::steady_clock::now);

  // Checks the address and takes a slot for it in one step: nullopt when it is refused. Refused
  // as CheckIp refuses, and also while its counted events plus the slots held by its requests in
  // flight reach the limit. The reservation's Commit counts as AddIp does.
  std::optional<Reservation> Reserve(std::string_view ip) override;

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
    TimePoint time;        // of the last counted event
    int64_t reserved = 0;  // slots held by reservations; an entry holding any is never removed
  };

  void sweepLocked(TimePoint now);  // requires mu_
  // Finds or creates the entry of `key`, sweeping first when the table has grown. Requires mu_.
  ipInfo& entryLocked(const std::string& key, TimePoint now);
  void finish(const std::string& key, int64_t stamp, bool count) noexcept override;

  const int64_t limit_;
  const Duration cooldown_;
  const Duration sweep_after_;  // cooldown_ + kSweepGrace
  const Clock now_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, ipInfo, TextHash, std::equal_to<>> ips_;  // guarded by mu_
  size_t sweep_at_;  // guarded by mu_; the table size at which AddIp sweeps next
};

// The key an address is counted under: for an IPv6 address its /64 network in canonical form
// ("2001:db8:1:2::/64", zone dropped); for an IPv4 address, an IPv4-mapped IPv6 address or one
// in the well-known NAT64 prefix 64:ff9b::/96, the canonical whole address; any other text (an
// empty one, a list of forwarded addresses) unchanged.
std::string LimiterKey(std::string_view ip);

}  // namespace stashly
