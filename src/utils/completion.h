#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <semaphore>
#include <utility>

namespace stashly {

// How an operation that finishes on another thread hands over its outcome: called once, with
// the answer, or with the unexpected exception that ended the operation (the answer then says it
// failed). It may be called on any thread, so it must return quickly and never wait for the
// operation's caller.
template <class T>
using Completion = std::function<void(std::exception_ptr thrown, T answer)>;

// Runs `start(completion)` and waits for the completion; returns its answer or rethrows its
// exception. For callers that may block.
template <class T, class Start>
T WaitForCompletion(Start&& start) {
  std::binary_semaphore finished{0};
  std::exception_ptr thrown;
  std::optional<T> answer;
  std::forward<Start>(start)(Completion<T>([&](std::exception_ptr e, T value) {
    thrown = std::move(e);
    answer.emplace(std::move(value));
    finished.release();
  }));
  finished.acquire();
  if (thrown) std::rethrow_exception(thrown);
  return std::move(*answer);
}

}  // namespace stashly
