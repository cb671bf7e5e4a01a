/*
 * Collects formatted log lines in one buffer and writes them out in batches, with a helper thread
 * that can trigger flushes at an interval. The sink's base class holds its mutex around sink_it_
 * and flush_, so these touch the buffer without locking and must not call the public, locking
 * methods.
 */
#include "utils/batched_sink.h"

#include <cerrno>

#include <unistd.h>

namespace stashly::log {
namespace {

// Writes all of `bytes`, retrying short writes; gives up on an error.
void WriteAllOrDrop(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace

BatchedSink::BatchedSink(int fd, size_t batch_bytes) : fd_(fd), batch_bytes_(batch_bytes) {
  pending_.reserve(batch_bytes);
}

BatchedSink::~BatchedSink() { WriteAllOrDrop(fd_, pending_); }

void BatchedSink::sink_it_(const spdlog::details::log_msg& message) {
  spdlog::memory_buf_t line;
  formatter_->format(message, line);
  pending_.append(line.data(), line.size());
  if (pending_.size() >= batch_bytes_) flush_();
}

void BatchedSink::flush_() {
  WriteAllOrDrop(fd_, pending_);
  pending_.clear();
}

// The thread starts inside the initializer list and uses the other members at once, so thread_
// must stay the last one declared.
PeriodicFlush::PeriodicFlush(std::chrono::milliseconds interval, std::function<void()> flush)
    : flush_(std::move(flush)), thread_([this, interval](const std::stop_token& stop) {
        std::unique_lock lock(mutex_);
        while (!stop.stop_requested()) {
          // Wakes at the interval, or at once when a stop is requested.
          wake_.wait_for(lock, stop, interval, [] { return false; });
          if (stop.stop_requested()) break;
          lock.unlock();
          flush_();
          lock.lock();
        }
      }) {}

PeriodicFlush::~PeriodicFlush() {
  // Joining first means the final flush_ never overlaps one made by the thread.
  thread_.request_stop();
  thread_.join();
  flush_();
}

}  // namespace stashly::log
