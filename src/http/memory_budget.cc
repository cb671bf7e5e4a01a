#include "http/memory_budget.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace stashly {

bool MemoryBudget::TryTake(int64_t bytes) {
  std::lock_guard lock(mu_);
  if (bytes > total_ - used_) return false;
  used_ += bytes;
  return true;
}

boost::asio::awaitable<bool> MemoryBudget::Take(int64_t bytes,
                                                std::chrono::steady_clock::duration patience) {
  if (TryTake(bytes)) co_return true;
  if (bytes > total_) co_return false;
  // Waiting is rare (the budget is far above what normal traffic holds), so a short poll is
  // simpler than a queue of waiters spread over several executors.
  const auto give_up = std::chrono::steady_clock::now() + patience;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (std::chrono::steady_clock::now() < give_up) {
    timer.expires_after(std::chrono::milliseconds(5));
    const auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return false;
    if (TryTake(bytes)) co_return true;
  }
  co_return false;
}

void MemoryBudget::Give(int64_t bytes) {
  std::lock_guard lock(mu_);
  used_ -= bytes;
}

int64_t MemoryBudget::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

}  // namespace stashly
