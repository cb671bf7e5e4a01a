#pragma once

#include <exception>
#include <functional>

namespace stashly {

// How an operation that finishes on another thread hands over its outcome: called once, with
// the answer, or with the unexpected exception that ended the operation (the answer then says it
// failed). It may be called on any thread, so it must return quickly and never wait for the
// operation's caller.
template <class T>
using Completion = std::function<void(std::exception_ptr thrown, T answer)>;

}  // namespace stashly
