#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <spdlog/sinks/base_sink.h>

namespace stashly::log {

// Gathers formatted lines in memory and writes them to a descriptor in one write once
// `batch_bytes` have gathered, or when flushed: a line costs a short lock but no system call.
// Lines that cannot be written (a closed standard output) are dropped, as a log must never stop
// the program.
class BatchedSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  BatchedSink(int fd, size_t batch_bytes);
  ~BatchedSink() override;
  BatchedSink(const BatchedSink&) = delete;
  BatchedSink& operator=(const BatchedSink&) = delete;

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override;
  void flush_() override;

 private:
  const int fd_;
  const size_t batch_bytes_;
  std::string pending_;
};

// Calls `flush` every `interval` on a thread of its own, and once more when destroyed.
class PeriodicFlush {
 public:
  PeriodicFlush(std::chrono::milliseconds interval, std::function<void()> flush);
  ~PeriodicFlush();
  PeriodicFlush(const PeriodicFlush&) = delete;
  PeriodicFlush& operator=(const PeriodicFlush&) = delete;

 private:
  std::function<void()> flush_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

}  // namespace stashly::log
