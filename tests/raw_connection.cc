/*
 * A plain blocking TCP client for tests that need control over the exact bytes of an HTTP
 * exchange. RequestHead builds the text, Send writes it, and ReadResponse parses one response out
 * of buffer_, which fill tops up from the socket. Bytes beyond that response stay in buffer_ for
 * the next call, so several responses can be read in turn from one connection.
 */
#include "raw_connection.h"

#include <cerrno>
#include <charconv>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace stashly::testing {

RawConnection::RawConnection(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The destructor does not run when a constructor throws, so the socket is closed by hand here.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect failed");
  }
}

RawConnection::~RawConnection() { ::close(fd_); }

bool RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the test program.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

// Makes one read of up to 64 KiB. False covers a passed deadline, an error and the end of the
// connection alike.
bool RawConnection::fill(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
  if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
  char chunk[64 << 10];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<size_t>(n));
  return true;
}

std::optional<HttpResponse> RawConnection::ReadResponse(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  size_t head_end;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  const std::string head = buffer_.substr(0, head_end);
  size_t at = head.find("\r\n");
  const std::string status_line = head.substr(0, at);
  HttpResponse response;
  // In "HTTP/1.1 200" the status takes characters 9 to 11, so a shorter line cannot hold one.
  if (status_line.size() < 12) return std::nullopt;
  std::from_chars(status_line.data() + 9, status_line.data() + 12, response.status);
  // Stays 0 without a Content-Length header, and the body is then returned empty.
  size_t length = 0;
  while (at != std::string::npos && at < head.size()) {
    // `at` is the line break before the current header, so the text starts two characters later.
    // For the last header `next` is npos, which takes the rest and ends the loop.
    const size_t next = head.find("\r\n", at + 2);
    const std::string line = head.substr(at + 2, next == std::string::npos ? next : next - at - 2);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      response.headers.emplace_back(line.substr(0, colon), value);
      if (strcasecmp(line.substr(0, colon).c_str(), "Content-Length") == 0) {
        length = std::stoul(value);
      }
    }
    at = next;
  }
  // The 4 is the blank-line separator "\r\n\r\n", which belongs to neither the head nor the body.
  while (buffer_.size() < head_end + 4 + length) {
    if (!fill(deadline)) return std::nullopt;
  }
  response.body = buffer_.substr(head_end + 4, length);
  buffer_.erase(0, head_end + 4 + length);
  return response;
}

bool RawConnection::WaitClosed(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
    // Whatever arrives is dropped, not added to buffer_, and does not extend the deadline.
    char chunk[64 << 10];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return true;  // the end of the connection, or a reset
  }
}

std::string RequestHead(std::string_view method, std::string_view target,
                        std::string_view header_lines) {
  std::string head;
  head.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  // Each line in `header_lines` must bring its own "\r\n"; the one added here is the blank line
  // that ends the head.
  head.append(header_lines).append("\r\n");
  return head;
}

}  // namespace stashly::testing
