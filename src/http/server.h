#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/middleware.h"
#include "http/request.h"
#include "http/router.h"
#include "utils/result.h"

namespace stashly {

struct ServerOptions {
  BodyLimits limits;
  int io_threads = 2;     // threads that run the network I/O
  int work_threads = 16;  // threads that run handlers, which may block on the database or disk
  bool log_requests = true;
};

// The HTTP/1.1 server: accepts connections, reads requests, runs the middleware chain and the
// route's handler, and writes the answers. Network I/O is asynchronous, so an idle or slow client
// costs memory, never a thread. Built and filled by main; serves until the process ends.
class Server {
 public:
  Server(const Router& router, ServerOptions options);
  ~Server();

  // Adds a layer around every request; layers run in the order they are added.
  void Use(Middleware layer);

  // Opens the listening socket on every interface. The error text describes why it failed.
  Result<void> Listen(uint16_t port);
  // The port actually bound (useful when Listen was given 0).
  uint16_t port() const;

  // Serves on the calling thread and the other I/O threads, each with its own connections. Returns
  // when serving fails or Stop is called.
  Result<void> Serve();
  // Stops accepting and ends every connection; Serve returns once their sessions and handlers
  // have finished. Thread-safe.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace stashly
