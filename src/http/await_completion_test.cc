#include "http/await_completion.h"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace stashly {
namespace {

namespace asio = boost::asio;

// The completion comes from another thread after a while: the context keeps running until the
// coroutine has its answer (a context with nothing else to do does not return from run() and
// leave the coroutine suspended), and the coroutine goes on on the context's own thread.
TEST(AwaitCompletionTest, TheContextRunsUntilTheAnswerComesFromAnotherThread) {
  asio::io_context io;
  std::optional<std::string> answer;
  std::thread::id resumed_on;
  std::thread completer;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        answer = co_await AwaitCompletion<std::string>([&](Completion<std::string> done) {
          completer = std::thread([done = std::move(done)] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            done(nullptr, "written");
          });
        });
        resumed_on = std::this_thread::get_id();
      },
      asio::detached);
  io.run();
  completer.join();
  EXPECT_EQ(answer, "written");
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

TEST(AwaitCompletionTest, AnExceptionOfTheCompletionIsThrownInTheCoroutine) {
  asio::io_context io;
  bool caught = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          co_await AwaitCompletion<int>([](Completion<int> done) {
            done(std::make_exception_ptr(std::runtime_error("bug")), 0);  // at once, inline
          });
        } catch (const std::runtime_error&) {
          caught = true;
        }
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(caught);
}

}  // namespace
}  // namespace stashly
