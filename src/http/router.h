#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/form.h"
#include "http/reply.h"

namespace stashly {

class Request;

// A request handler. Reading the request body suspends it without holding a thread.
using Handler = std::function<boost::asio::awaitable<Reply>(Request&)>;

// Where a handler runs. On the work pool it may block on the database or the disk for as long as
// it needs. Inline it runs on the network thread that read the request, which saves two thread
// hand-offs per request: only for handlers whose blocking work is a few short statements, since
// the other connections of that thread wait meanwhile.
enum class Dispatch { kWorkPool, kInline };

// The route table. Patterns are matched exactly as written, trailing slash included; ":name"
// matches one non-empty path segment and a final "*name" matches the rest of the path with its
// leading slash. Routes are tried in registration order. Filled by main before serving; read-only
// after.
class Router {
 public:
  struct Lookup {
    enum class Kind { kFound, kRedirect, kNotFound };
    Kind kind = Kind::kNotFound;
    const Handler* handler = nullptr;         // kFound
    Dispatch dispatch = Dispatch::kWorkPool;  // kFound
    Params params;                            // kFound: the path parameters, in pattern order
    std::string_view pattern;                 // kFound: the route as registered
    std::string redirect_path;                // kRedirect: the registered form of the path
  };

  void Handle(std::string_view method, std::string_view pattern, Handler handler,
              Dispatch dispatch = Dispatch::kWorkPool);

  // Finds the route for a decoded path. When none matches but the path with its trailing slash
  // added or removed does, for the same method, the answer is a redirect to that form.
  Lookup Find(std::string_view method, std::string_view path) const;

 private:
  struct Token {
    enum class Kind { kLiteral, kParam, kCatchAll };
    Kind kind;
    std::string text;  // the literal, or the parameter's name
  };
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<Token> tokens;
    Handler handler;
    Dispatch dispatch;
  };

  static bool match(const Route& route, std::string_view path, Params* params);
  const Route* findRoute(std::string_view method, std::string_view path, Params* params) const;

  std::vector<Route> routes_;
};

// Registers routes under a common prefix; adds nothing else.
class RouteGroup {
 public:
  RouteGroup(Router& router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}
  void Handle(std::string_view method, std::string_view pattern, Handler handler,
              Dispatch dispatch = Dispatch::kWorkPool) {
    router_.Handle(method, prefix_ + std::string(pattern), std::move(handler), dispatch);
  }

 private:
  Router& router_;
  const std::string prefix_;
};

// The prefix that X-Forwarded-Prefix asks for, cleaned so that a redirect built from it stays on
// this site: only letters, digits, ".", "/" and "-" survive, "." and ".." elements are resolved,
// runs of "/" become one, and the result is empty or begins with a single "/" and has no trailing
// "/".
std::string CleanForwardedPrefix(std::string_view header);

}  // namespace stashly
