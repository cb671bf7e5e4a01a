#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "utils/ip_rate_limiter.h"

namespace stashly {
namespace {

// A request's two calls: the check and, when allowed, the count. The addresses cycle through
// 1000 clients, so the table stays small and the limit is never reached.
std::vector<std::string> clientAddresses() {
  std::vector<std::string> addresses;
  for (int i = 0; i < 1000; ++i) addresses.push_back("203.0.113." + std::to_string(i));
  return addresses;
}

void checkAndCount(benchmark::State& state, IpRateLimiter& limiter) {
  const std::vector<std::string> addresses = clientAddresses();
  size_t next = static_cast<size_t>(state.thread_index()) * 7;
  for (auto _ : state) {
    const std::string& ip = addresses[next++ % addresses.size()];
    if (limiter.CheckIp(ip)) benchmark::DoNotOptimize(limiter.AddIp(ip));
  }
}

void BM_CheckAndAdd(benchmark::State& state) {
  IpRateLimiter limiter(INT64_MAX, 1);
  checkAndCount(state, limiter);
}
BENCHMARK(BM_CheckAndAdd);

// Every thread uses the one limiter, as every request handler does.
void BM_CheckAndAddContended(benchmark::State& state) {
  static IpRateLimiter limiter(INT64_MAX, 1);
  checkAndCount(state, limiter);
}
BENCHMARK(BM_CheckAndAddContended)->Threads(1)->Threads(2)->UseRealTime();

// What the endpoints do: a slot taken before the request's work and counted after it.
void BM_ReserveAndCommitContended(benchmark::State& state) {
  static IpRateLimiter limiter(INT64_MAX, 1);
  const std::vector<std::string> addresses = clientAddresses();
  size_t next = static_cast<size_t>(state.thread_index()) * 7;
  for (auto _ : state) {
    std::optional<IpRateLimiter::Reservation> slot =
        limiter.Reserve(addresses[next++ % addresses.size()]);
    if (slot) slot->Commit();
  }
}
BENCHMARK(BM_ReserveAndCommitContended)->Threads(1)->Threads(2)->UseRealTime();

// A flood of distinct addresses (each of its own /64) at limit 1, one every 10 ms of a simulated
// clock: every call inserts, and the sweeps keep the table near the 66000 addresses of the last
// 11 minutes.
void BM_FloodOfNewAddresses(benchmark::State& state) {
  std::chrono::steady_clock::time_point now{};
  IpRateLimiter limiter(1, 1, [&now] { return now += std::chrono::milliseconds(10); });
  uint64_t next = 0;
  std::string ip;
  for (auto _ : state) {
    ip = fmt::format("2001:db8:{:x}:{:x}::1", (next >> 16) & 0xffff, next & 0xffff);
    ++next;
    if (limiter.CheckIp(ip)) benchmark::DoNotOptimize(limiter.AddIp(ip));
  }
  state.counters["table"] = static_cast<double>(limiter.size());
}
BENCHMARK(BM_FloodOfNewAddresses);

}  // namespace
}  // namespace stashly
