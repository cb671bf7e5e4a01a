#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "http/middleware.h"
#include "http/request.h"
#include "http/request_reader.h"
#include "http/router.h"
#include "utils/result.h"

namespace stashly {

// How long a connection may go without progress. Slow but steady clients are never cut off:
// only a read or write that makes no progress for this long is.
struct Timeouts {
  std::chrono::milliseconds header{60'000};      // for the whole head of a request
  std::chrono::milliseconds body{60'000};        // between two pieces of a request body
  std::chrono::milliseconds send{60'000};        // between two pieces of an answer
  std::chrono::milliseconds keep_alive{75'000};  // idle between two requests
};

// A request as a watcher of the server sees it once its answer is written.
struct FinishedRequest {
  std::string_view method;
  std::string_view path;  // decoded; empty when the target could not be read
  int status = 0;
  std::chrono::steady_clock::duration elapsed{};
  uint64_t received = 0;  // body bytes read
  uint64_t sent = 0;      // body bytes of the answer, when it was written in full
};

struct ServerOptions {
  BodyLimits limits;
  HeadLimits head;
  Timeouts timeouts;
  size_t max_connections = 16384;
  size_t max_connections_per_address = 256;
  int64_t body_memory = 256 << 20;  // request bodies that all requests together hold in memory
  // Peers whose connections carry many clients (trusted proxies): not capped as one address.
  std::function<bool(const boost::asio::ip::address&)> shared_peer;
  // The client address that the request log shows; the peer's address when unset.
  std::function<std::string(const Request&)> client_address;
  int io_threads = 2;     // threads that run the network I/O
  int work_threads = 16;  // threads that run handlers, which may block on the database or disk
  bool log_requests = true;
  // Called on the connection's thread for every answered request; must not block.
  std::function<void(const FinishedRequest&)> on_request;
};

// The HTTP/1.1 server: accepts connections, reads requests, runs the middleware chain and the
// route's handler, and writes the answers. Network I/O is asynchronous, so an idle or slow client
// costs memory, never a thread. What one connection may hold is bounded (HeadLimits, the body
// limits and the shared body memory), a connection that stops making progress is closed
// (Timeouts), and connections are capped in all and per client address; nothing a client sends
// ends the process. Built and filled by main; serves until the process ends. Files are sent with
// sendfile, which cannot be kept from raising SIGPIPE: the process must ignore that signal.
class Server {
 public:
  Server(const Router& router, ServerOptions options);
  ~Server();

  // Adds a layer around every request; layers run in the order they are added.
  void Use(Middleware layer);

  // Opens the listening socket on every interface. The error text describes why it failed.
  Result<void> Listen(uint16_t port);
  // The same on one address only (such as 127.0.0.1).
  Result<void> Listen(const boost::asio::ip::address& address, uint16_t port);
  // Connections open now.
  size_t OpenConnections() const;
  // The port actually bound (useful when Listen was given 0).
  uint16_t port() const;

  // Serves on the calling thread and the other I/O threads, each with its own connections.
  // Returns once Drain or Stop has ended every connection (a value), or when serving fails (the
  // error).
  Result<void> Serve();
  // The graceful stop: closes the listening socket, so that new connections are refused, and
  // closes every idle connection (one waiting for the first byte of its next request) at once.
  // A request in flight runs to its end, its answer says "Connection: close" and its connection
  // closes after it; Serve returns when none is left. Answers how many connections were serving
  // a request. Thread-safe; further calls only answer that number.
  size_t Drain();
  // Stops accepting and ends every connection, requests in flight included; Serve returns once
  // their sessions and handlers have finished. Answers how many connections it ended.
  // Thread-safe.
  size_t Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace stashly
