/*
 * Records the CORS headers through the request before any reply exists, so they are in place
 * whether the reply is made here or by the rest of the chain.
 */
#include "middleware/cors.h"

#include "http/request.h"

namespace stashly {

Middleware CORS() {
  return [](Request& request, const Next& next) -> boost::asio::awaitable<Reply> {
    request.AddReplyHeader("Access-Control-Allow-Origin", "*");
    request.AddReplyHeader("Access-Control-Allow-Methods",
                           "GET, POST, PUT, DELETE, PATCH, OPTIONS");
    request.AddReplyHeader(
        "Access-Control-Allow-Headers",
        "Origin, Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization");
    request.AddReplyHeader("Access-Control-Allow-Credentials", "true");
    // In seconds: a browser may reuse a preflight answer for up to an hour.
    request.AddReplyHeader("Access-Control-Max-Age", "3600");
    if (request.method() == "OPTIONS") co_return Reply::Empty(204);
    co_return co_await next();
  };
}

}  // namespace stashly
