#include "utils/ip_rate_limiter.h"

#include <algorithm>
#include <utility>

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

}  // namespace

IpRateLimiter::IpRateLimiter(int64_t limit, int64_t minutes, Clock now)
    : limit_(limit),
      cooldown_(cooldownOf(minutes)),
      sweep_after_(cooldown_ + kSweepGrace),
      now_(std::move(now)),
      sweep_at_(kMinSweepSize) {}

bool IpRateLimiter::CheckIp(std::string_view ip) {
  std::lock_guard lock(mu_);
  const auto it = ips_.find(ip);
  if (it == ips_.end() || it->second.count < limit_) return true;
  if (now_() - it->second.time < cooldown_) return false;
  ips_.erase(it);  // The address starts afresh; refusals never extend the cool-down.
  return true;
}

int64_t IpRateLimiter::AddIp(std::string_view ip) {
  std::lock_guard lock(mu_);
  const TimePoint now = now_();
  auto it = ips_.find(ip);
  if (it == ips_.end()) {
    if (ips_.size() >= sweep_at_) {
      sweepLocked(now);
      // Doubling keeps the scans amortised O(1) per insertion even when nothing can be removed.
      sweep_at_ = std::max(kMinSweepSize, 2 * ips_.size());
    }
    it = ips_.emplace(std::string(ip), ipInfo{}).first;
  }
  ipInfo& info = it->second;
  ++info.count;
  info.time = now;
  return info.count;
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
// Entries below the limit are kept because their counts decide the answers however old they are.
void IpRateLimiter::sweepLocked(TimePoint now) {
  std::erase_if(ips_, [&](const auto& entry) {
    return entry.second.count >= limit_ && now - entry.second.time >= sweep_after_;
  });
}

}  // namespace stashly
