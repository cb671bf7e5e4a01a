#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "utils/unique_fd.h"

namespace stashly {

// Keeps SIGTERM and SIGINT from the calling thread and every thread it starts afterwards, so that
// only StopSignals takes them, and a signal that comes before StopSignals exists waits for it.
// Call at the start of main, before any other thread runs.
void BlockStopSignals();

// Turns SIGTERM and SIGINT into a graceful stop, on a thread of its own. The first signal calls
// `begin` with the signal's name; when `grace` passes after it before Settled is called, `overdue`
// is called once. Any further signal logs a line and ends the process at once with status 128 +
// the signal's number. The callbacks run on the watching thread. Needs BlockStopSignals.
class StopSignals {
 public:
  struct Actions {
    std::function<void(std::string_view signal)> begin;
    std::function<void()> overdue;
  };

  StopSignals(std::chrono::milliseconds grace, Actions actions);
  ~StopSignals();  // stops watching
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The stop has come as far as no longer needing its grace period: `overdue` will not be
  // called. A second signal still ends the process. Thread-safe.
  void Settled();

 private:
  void watch();
  void wake();

  const std::chrono::milliseconds grace_;
  const Actions actions_;
  UniqueFd signal_fd_;
  UniqueFd wake_fd_;
  std::mutex mu_;
  bool settled_ = false;  // guarded by mu_
  bool quit_ = false;     // guarded by mu_
  std::thread thread_;    // last: it uses the members above
};

}  // namespace stashly
