#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "http/reply.h"

namespace stashly {

class Request;

// The rest of the chain after a layer: the next layers and then the route's handler (or the
// router's redirect or 404).
using Next = std::function<boost::asio::awaitable<Reply>()>;
// A layer around every request, matched or not. It may answer by itself or call `next`.
using Middleware = std::function<boost::asio::awaitable<Reply>(Request&, const Next&)>;

// Answers 500 with an empty body when the rest of the chain fails unexpectedly, and logs the
// failure with a stack trace on standard error. The server keeps serving.
Middleware Recovery();

}  // namespace stashly
