#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace stashly {

// Bytes of request bodies that all requests together may hold in memory. A request takes its
// share before it reads a body into memory and gives it back when it ends; past the budget,
// requests wait for others to finish. Thread-safe.
class MemoryBudget {
 public:
  explicit MemoryBudget(int64_t total) : total_(total) {}

  // Takes `bytes` if they are free now. A request larger than the whole budget never fits.
  bool TryTake(int64_t bytes);
  // Takes `bytes`, waiting (on the calling coroutine's executor) while they are not free; false
  // when they did not become free within `patience`.
  boost::asio::awaitable<bool> Take(int64_t bytes, std::chrono::steady_clock::duration patience);
  void Give(int64_t bytes);

  int64_t used() const;
  int64_t total() const { return total_; }

 private:
  const int64_t total_;
  mutable std::mutex mu_;
  int64_t used_ = 0;  // guarded by mu_
};

// A share of a MemoryBudget, given back when destroyed. Movable, not copyable.
class BudgetShare {
 public:
  BudgetShare() = default;
  BudgetShare(MemoryBudget& budget, int64_t bytes) : budget_(&budget), bytes_(bytes) {}
  BudgetShare(BudgetShare&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
    other.budget_ = nullptr;
  }
  BudgetShare& operator=(BudgetShare&& other) noexcept {
    if (this != &other) {
      reset();
      budget_ = other.budget_;
      bytes_ = other.bytes_;
      other.budget_ = nullptr;
    }
    return *this;
  }
  ~BudgetShare() { reset(); }

  void reset() {
    if (budget_ != nullptr) budget_->Give(bytes_);
    budget_ = nullptr;
  }

 private:
  MemoryBudget* budget_ = nullptr;
  int64_t bytes_ = 0;
};

}  // namespace stashly
