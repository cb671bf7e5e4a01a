/*
 * Blocking loopback HTTP helpers for tests: a client that keeps one connection, a raw byte
 * exchange, and builders for request bodies and test data. The client's socket, read buffer and
 * optional source address live together in one private object, and each send opens the socket if
 * there is none, writes, reads the answer and drops the socket when it can't be used again. The
 * raw exchange shares none of that state and opens its own connection per call.
 */
#include "http_client.h"

#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <strings.h>

namespace stashly::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

}  // namespace

std::string HttpResponse::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  // An absent header and one with an empty value look the same here; HasHeader tells them apart.
  return {};
}

bool HttpResponse::HasHeader(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

// The socket refers to `io`, so `io` must stay declared before it: members are destroyed in
// reverse order.
struct HttpClient::Impl {
  explicit Impl(uint16_t port) : endpoint(asio::ip::make_address("127.0.0.1"), port) {}
  asio::io_context io;
  tcp::endpoint endpoint;
  std::optional<asio::ip::address> source;
  std::optional<tcp::socket> socket;
  boost::beast::flat_buffer buffer;
};

HttpClient::HttpClient(uint16_t port, const std::string& source)
    : impl_(std::make_unique<Impl>(port)) {
  if (!source.empty()) impl_->source = asio::ip::make_address(source);
}
HttpClient::~HttpClient() = default;

HttpResponse HttpClient::Send(const HttpRequest& request) {
  http::request<http::string_body> message(http::string_to_verb(request.method), request.target,
                                           11);
  if (message.method() == http::verb::unknown) message.method_string(request.method);
  message.set(http::field::host, "127.0.0.1");
  for (const auto& [name, value] : request.headers) message.set(name, value);
  message.body() = request.body;
  if (!request.body.empty() || request.method == "POST" || request.method == "PATCH" ||
      request.method == "PUT") {
    // Sets Content-Length from the body, so a POST without a body still announces a length of 0.
    message.prepare_payload();
  }
  // At most two rounds: a failed write or read drops the socket and the second round connects
  // afresh, while a failed connect throws at once.
  for (int attempt = 0;; ++attempt) {
    if (!impl_->socket) {
      impl_->socket.emplace(impl_->io);
      if (impl_->source) {
        impl_->socket->open(tcp::v4());
        // Port 0 lets the system pick a free port; bind needs the socket opened first.
        impl_->socket->bind({*impl_->source, 0});
      }
      impl_->socket->connect(impl_->endpoint);
      // Bytes left from the previous connection would otherwise be parsed as the start of the next
      // answer.
      impl_->buffer.clear();
    }
    boost::system::error_code ec;
    http::write(*impl_->socket, message, ec);
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    // An answer to HEAD may carry a Content-Length with no body after it; without this the read
    // would wait for those bytes.
    parser.skip(message.method() == http::verb::head);
    if (!ec) http::read(*impl_->socket, impl_->buffer, parser, ec);
    if (ec) {
      impl_->socket.reset();
      // A kept-alive connection the server has closed fails once; a fresh one must not.
      if (attempt == 0) continue;
      throw boost::system::system_error(ec);
    }
    auto& response = parser.get();
    HttpResponse result{.status = static_cast<int>(response.result_int()),
                        .headers = {},
                        .body = std::move(response.body())};
    for (const auto& field : response) {
      result.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (!response.keep_alive()) impl_->socket.reset();
    return result;
  }
}

// Values are copied in unescaped, so none may contain the boundary line. Returns the Content-Type
// value first, then the body.
std::pair<std::string, std::string> HttpClient::Multipart(const std::vector<Part>& parts) {
  const std::string boundary = "----stashlyTestBoundary7MA4YWxkTrZu0gW";
  std::string body;
  for (const Part& part : parts) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + part.name + "\"";
    if (!part.filename.empty()) {
      body += "; filename=\"" + part.filename + "\"\r\nContent-Type: application/octet-stream";
    }
    body += "\r\n\r\n" + part.value + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return {"multipart/form-data; boundary=" + boundary, body};
}

std::string RawExchange(uint16_t port, const std::string& bytes, std::chrono::milliseconds wait) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(socket, asio::buffer(bytes));
  struct timeval timeout {
    .tv_sec = wait.count() / 1000, .tv_usec = static_cast<suseconds_t>(wait.count() % 1000 * 1000)
  };
  // The timeout applies to each recv, not to the whole exchange: 2500 ms becomes 2 s and 500000
  // µs, and starts over whenever data arrives.
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string received;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(socket.native_handle(), chunk, sizeof chunk, 0);
    if (n <= 0) break;
    received.append(chunk, static_cast<size_t>(n));
  }
  return received;
}

boost::json::value Detail(const HttpResponse& response) {
  return boost::json::parse(response.body).at("detail");
}

std::string PatternedBytes(size_t size, int seed) {
  std::string content(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    // i * 31 alone repeats every 256 bytes; i / 4093 shifts the pattern by one every 4093 bytes,
    // so misplaced blocks show up. With seed 1, bytes 0 and 1 are 7 and 38.
    content[i] = static_cast<char>((i * 31 + i / 4093 + static_cast<size_t>(seed) * 7) % 256);
  }
  return content;
}

}  // namespace stashly::testing
