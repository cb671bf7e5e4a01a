#include "utils/batched_sink.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

namespace stashly::log {
namespace {

// A pipe whose reading end never blocks: what the sink has written so far.
class Pipe {
 public:
  Pipe() {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int writer() const { return fds_[1]; }
  std::string Drain() const {
    std::string bytes;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds_[0], buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
    return bytes;
  }

 private:
  int fds_[2] = {-1, -1};
};

spdlog::logger Logger(const std::shared_ptr<BatchedSink>& sink) {
  spdlog::logger logger("test", sink);
  logger.set_pattern("%v");
  return logger;
}

TEST(BatchedSinkTest, LinesWaitForAFlushOrAFullBatch) {
  Pipe pipe;
  {
    auto sink = std::make_shared<BatchedSink>(pipe.writer(), 64);
    spdlog::logger logger = Logger(sink);
    logger.info("one");
    logger.info("two");
    EXPECT_EQ(pipe.Drain(), "");  // no write per line
    logger.flush();
    EXPECT_EQ(pipe.Drain(), "one\ntwo\n");

    const std::string long_line(70, 'x');
    logger.info(long_line);  // past the batch: written without a flush
    EXPECT_EQ(pipe.Drain(), long_line + "\n");
    logger.info("last");
  }
  // What is still gathered goes out when the sink goes away.
  EXPECT_EQ(pipe.Drain(), "last\n");
}

TEST(PeriodicFlushTest, FlushesAtTheIntervalAndOnceMoreAtTheEnd) {
  std::atomic<int> flushes = 0;
  int before_end = 0;
  {
    PeriodicFlush flusher(std::chrono::milliseconds(1), [&] { ++flushes; });
    while (flushes < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    before_end = flushes;
  }
  EXPECT_GT(flushes, before_end);
  // Stopped: nothing calls it any more.
  const int after_end = flushes;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(flushes, after_end);
}

}  // namespace
}  // namespace stashly::log
