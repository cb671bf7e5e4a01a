/*
 * Runs the rest of the chain inside a try block, so that an exception thrown by a later layer or
 * handler becomes a logged 500 reply.
 */
#include "http/middleware.h"

#include <exception>
#include <string>
#include <typeinfo>

#include <execinfo.h>
#include <unistd.h>

#include "http/request.h"
#include "utils/log.h"

namespace stashly {
namespace {

void LogFailure(const Request& request, std::string_view what) {
  log::Info("[Recovery] panic recovered: " + std::string(what) + " (" + request.method() + " " +
            request.target() + ")");
  void* frames[64];
  const int depth = backtrace(frames, 64);
  backtrace_symbols_fd(frames, depth, STDERR_FILENO);
}

}  // namespace

Middleware Recovery() {
  return [](Request& request, const Next& next) -> boost::asio::awaitable<Reply> {
    // Declared outside the try because the exception object is gone once its handler ends, while
    // the logging below still needs the text.
    std::string failure;
    try {
      co_return co_await next();
    } catch (const std::exception& error) {
      failure = std::string(typeid(error).name()) + ": " + error.what();
    } catch (...) {
      failure = "unknown exception";
    }
    LogFailure(request, failure);
    co_return Reply::Empty(500);
  };
}

}  // namespace stashly
