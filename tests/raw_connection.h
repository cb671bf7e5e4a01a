#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http_client.h"

namespace stashly::testing {

// One loopback connection driven byte by byte, for requests that a well-behaved client would
// not send: a head without its body, a body that never ends, an answer read while still sending.
// Every wait has a deadline, so a server that never answers fails the test instead of hanging.
class RawConnection {
 public:
  explicit RawConnection(uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Sends all of `bytes`; false once the server has closed or reset the connection.
  bool Send(std::string_view bytes);
  // The next answer, an interim "100 Continue" included (status 100, no body); nullopt when the
  // connection ends or `limit` passes first. Reads a body of the Content-Length given.
  std::optional<HttpResponse> ReadResponse(
      std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Reads and drops input until the server closes the connection (true) or `limit` passes.
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  // Reads what is there into buffer_ within the deadline; false at the end of the connection or
  // the deadline.
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
};

// A request head (request line and headers, ending with the blank line) for `method` and
// `target` with the given header lines, each ending in CRLF.
std::string RequestHead(std::string_view method, std::string_view target,
                        std::string_view header_lines);

}  // namespace stashly::testing
