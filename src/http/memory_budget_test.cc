#include "http/memory_budget.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace stashly {
namespace {

TEST(MemoryBudgetTest, SharesAreTakenAndGivenBack) {
  MemoryBudget budget(100);
  EXPECT_TRUE(budget.TryTake(60));
  EXPECT_FALSE(budget.TryTake(41));
  {
    ASSERT_TRUE(budget.TryTake(40));
    BudgetShare share(budget, 40);
    BudgetShare moved = std::move(share);  // given back once, by the share that holds it
    EXPECT_EQ(budget.used(), 100);
  }
  EXPECT_EQ(budget.used(), 60);
  EXPECT_FALSE(budget.TryTake(101));
}

TEST(MemoryBudgetTest, TakeWaitsForBytesToBeGivenBack) {
  boost::asio::io_context io;
  MemoryBudget budget(100);
  ASSERT_TRUE(budget.TryTake(80));
  // Given back while a taker waits: it gets them.
  boost::asio::steady_timer release(io, std::chrono::milliseconds(50));
  release.async_wait([&](auto) { budget.Give(80); });
  auto waited = boost::asio::co_spawn(io, budget.Take(50, std::chrono::seconds(5)),
                                      boost::asio::use_future);
  io.run();
  EXPECT_TRUE(waited.get());
  EXPECT_EQ(budget.used(), 50);
  // Never given back: the taker gives up; more than the whole budget never waits.
  io.restart();
  auto gave_up = boost::asio::co_spawn(io, budget.Take(60, std::chrono::milliseconds(50)),
                                       boost::asio::use_future);
  auto too_big = boost::asio::co_spawn(io, budget.Take(101, std::chrono::hours(1)),
                                       boost::asio::use_future);
  io.run();
  EXPECT_FALSE(gave_up.get());
  EXPECT_FALSE(too_big.get());
  EXPECT_EQ(budget.used(), 50);
}

}  // namespace
}  // namespace stashly
