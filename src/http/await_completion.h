#pragma once

#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "utils/completion.h"

namespace stashly {

// Runs `start(completion)` and suspends the calling coroutine until the completion is called,
// from whatever thread; the coroutine then goes on on its own executor, with the answer, or
// with the completion's exception thrown. Meanwhile its thread serves other coroutines.
template <class T, class Start>
boost::asio::awaitable<T> AwaitCompletion(Start start) {
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                 void(std::exception_ptr, T)>(
      [&start](auto handler) {
        using Handler = decltype(handler);
        // The context keeps running meanwhile: a coroutine started by co_spawn counts as work
        // for its executor until it ends.
        auto executor = boost::asio::get_associated_executor(handler);
        // A completion is copyable; the coroutine's handler is not, so it is shared.
        auto held = std::make_shared<Handler>(std::move(handler));
        start(Completion<T>([held, executor](std::exception_ptr thrown, T answer) {
          boost::asio::post(
              executor, [held, thrown = std::move(thrown), answer = std::move(answer)]() mutable {
                std::move (*held)(std::move(thrown), std::move(answer));
              });
        }));
      },
      boost::asio::use_awaitable);
}

}  // namespace stashly
