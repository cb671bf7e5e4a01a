#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

namespace stashly::testing {

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (case-insensitive name), or the empty text.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

// The `detail` member of the service's answer envelope; throws when the body holds no such JSON.
boost::json::value Detail(const HttpResponse& response);

// `size` bytes of a fixed pattern, shifted by `seed`, for contents that a test compares byte for
// byte after a round trip.
std::string PatternedBytes(size_t size, int seed = 0);

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A blocking HTTP/1.1 client over loopback for the end-to-end tests. One connection, kept alive
// between requests and reopened when the server closed it.
class HttpClient {
 public:
  // `source`, when given, is the loopback address the client connects from ("127.0.0.7"), so
  // that one test can be several clients.
  explicit HttpClient(uint16_t port, const std::string& source = "");
  ~HttpClient();

  // Sends the request and reads the whole answer; throws on a network error.
  HttpResponse Send(const HttpRequest& request);
  HttpResponse Get(const std::string& target) { return Send({.method = "GET", .target = target}); }
  // A multipart/form-data body of fields (name, value) and files (name, filename, content).
  struct Part {
    std::string name;
    std::string value;
    std::string filename;  // non-empty for a file part
  };
  static std::pair<std::string, std::string> Multipart(const std::vector<Part>& parts);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Sends raw bytes on a new connection and returns everything the server sends back until it
// closes the connection or `wait` passes without data.
std::string RawExchange(uint16_t port, const std::string& bytes,
                        std::chrono::milliseconds wait = std::chrono::milliseconds(2000));

}  // namespace stashly::testing
