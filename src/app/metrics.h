#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace stashly {

struct FinishedRequest;

// The service's figures for Prometheus, in its text format: requests by route, method and
// status with their latency, body bytes received and sent, shares created and retrieved,
// database write latency, scheduler passes and removals, and, read at each scrape, open
// connections, uploads in progress and free disk space. Labels take only bounded values (route
// patterns, not paths). Thread-safe.
class Metrics {
 public:
  // What is read at each scrape rather than counted.
  struct Gauges {
    std::function<size_t()> open_connections;
    std::function<std::optional<int64_t>()> uploads_in_progress;
    std::function<std::optional<uint64_t>()> free_disk_bytes;
  };

  explicit Metrics(Gauges gauges);
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // A finished request; `route` is the pattern of the route that served it, empty when none did.
  void Request(std::string_view route, const FinishedRequest& request);
  void DatabaseWrite(std::chrono::steady_clock::duration took);
  void SchedulerPass(std::string_view job, int64_t removed);

  // Every metric in the text exposition format.
  std::string Scrape();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace stashly
