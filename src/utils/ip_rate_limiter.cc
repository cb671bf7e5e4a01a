#include "utils/ip_rate_limiter.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <arpa/inet.h>

namespace stashly {
namespace {

// Below this size sweeping is not worth a scan.
constexpr size_t kMinSweepSize = 1024;

// Keeps the cool-down, and the cool-down plus the grace, inside the clock's range.
std::chrono::steady_clock::duration cooldownOf(int64_t minutes) {
  constexpr int64_t kMaxMinutes =
      std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::duration::max())
          .count() /
      2;
  return std::chrono::minutes(std::clamp(minutes, -kMaxMinutes, kMaxMinutes));
}

// Whether the first `length` bytes of `address` equal `prefix`.
bool HasPrefix(const unsigned char* address, const unsigned char* prefix, size_t length) {
  return std::memcmp(address, prefix, length) == 0;
}

}  // namespace

std::string LimiterKey(std::string_view ip) {
  // The scope of a link-local address names an interface of this host, not a client.
  const std::string address(ip.substr(0, ip.find('%')));
  char text[INET6_ADDRSTRLEN];
  unsigned char v4[4];
  if (inet_pton(AF_INET, address.c_str(), v4) == 1) {
    return inet_ntop(AF_INET, v4, text, sizeof text);
  }
  unsigned char v6[16];
  if (inet_pton(AF_INET6, address.c_str(), v6) != 1) return std::string(ip);
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr unsigned char kNat64[12] = {0, 0x64, 0xff, 0x9b};
  const bool embeds_v4 = HasPrefix(v6, kMapped, 12) || HasPrefix(v6, kNat64, 12);
  if (!embeds_v4) {
    std::fill(v6 + 8, v6 + 16, 0);
    return std::string(inet_ntop(AF_INET6, v6, text, sizeof text)) + "/64";
  }
  return inet_ntop(AF_INET6, v6, text, sizeof text);
}

IpRateLimiter::IpRateLimiter(int64_t limit, int64_t minutes, Clock now)
    : limit_(limit),
      cooldown_(cooldownOf(minutes)),
      sweep_after_(cooldown_ + kSweepGrace),
      now_(std::move(now)),
      sweep_at_(kMinSweepSize) {}

bool IpRateLimiter::CheckIp(std::string_view ip) {
  const std::string key = LimiterKey(ip);
  std::lock_guard lock(mu_);
  const auto it = ips_.find(key);
  if (it == ips_.end() || it->second.count < limit_) return true;
  if (now_() - it->second.time < cooldown_) return false;
  // The address starts afresh; refusals never extend the cool-down.
  if (it->second.reserved > 0) {
    it->second.count = 0;
  } else {
    ips_.erase(it);
  }
  return true;
}

std::optional<RequestLimiter::Reservation> IpRateLimiter::Reserve(std::string_view ip) {
  std::string key = LimiterKey(ip);
  std::lock_guard lock(mu_);
  const TimePoint now = now_();
  if (const auto it = ips_.find(key); it != ips_.end()) {
    ipInfo& info = it->second;
    if (info.count >= limit_) {
      if (now - info.time < cooldown_) return std::nullopt;
      info.count = 0;  // as CheckIp: the address starts afresh
    }
    if (info.reserved > 0 && info.count + info.reserved >= limit_) return std::nullopt;
  }
  ++entryLocked(key, now).reserved;
  return reservation(std::move(key));
}

int64_t IpRateLimiter::AddIp(std::string_view ip) {
  const std::string key = LimiterKey(ip);
  std::lock_guard lock(mu_);
  const TimePoint now = now_();
  ipInfo& info = entryLocked(key, now);
  ++info.count;
  info.time = now;
  return info.count;
}

void IpRateLimiter::finish(const std::string& key, int64_t /*stamp*/, bool count) noexcept {
  std::lock_guard lock(mu_);
  const TimePoint now = now_();
  ipInfo& info = entryLocked(key, now);
  if (info.reserved > 0) --info.reserved;
  if (count) {
    ++info.count;
    info.time = now;
  } else if (info.count == 0 && info.reserved == 0) {
    ips_.erase(key);
  }
}

IpRateLimiter::ipInfo& IpRateLimiter::entryLocked(const std::string& key, TimePoint now) {
  auto it = ips_.find(key);
  if (it != ips_.end()) return it->second;
  if (ips_.size() >= sweep_at_) {
    sweepLocked(now);
    // Doubling keeps the scans amortised O(1) per insertion even when nothing can be removed.
    sweep_at_ = std::max(kMinSweepSize, 2 * ips_.size());
  }
  return ips_.emplace(key, ipInfo{}).first->second;
}

void IpRateLimiter::RemoveExpiredIp() {
  std::lock_guard lock(mu_);
  sweepLocked(now_());
}

size_t IpRateLimiter::size() const {
  std::lock_guard lock(mu_);
  return ips_.size();
}

// Why sweeping changes no answer. Let a sweep at time s remove the entry of address a, whose
// last AddIp, at t1, left it at the limit, with s - t1 >= cooldown + grace. Kept instead, the
// entry would stay as it is until the next operation on a:
//   - a CheckIp at c >= s would find it at the limit with c - t1 >= cooldown, remove it and
//     allow; with the sweep it finds no entry and allows. Both tables are then alike.
//   - an AddIp of a request R would count on top of the entry (the counting-upward case), where
//     the swept table starts again at 1. R's own CheckIp came before the sweep (otherwise it
//     would be the next operation) and was allowed. It cannot have come after the AddIp at t1:
//     from then on the entry was at the limit, so a check before t1 + cooldown refuses and one
//     after removes the entry, which was still there at s. So R checked at t0 <= t1, and its
//     AddIp at t3 >= s comes t3 - t0 >= s - t1 >= cooldown + grace after its check.
// Requests whose count follows their check by less than the cool-down plus the grace therefore
// see exactly the answers of a table that is never swept. A slower one can only find its address
// counting afresh where the unswept table would refuse it: the sweep never refuses more.
// Entries below the limit are kept because their counts decide the answers however old they are,
// and so are entries with reservations, which their requests will look up again.
void IpRateLimiter::sweepLocked(TimePoint now) {
  std::erase_if(ips_, [&](const auto& entry) {
    return entry.second.reserved == 0 && entry.second.count >= limit_ &&
           now - entry.second.time >= sweep_after_;
  });
}

}  // namespace stashly
