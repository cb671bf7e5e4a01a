#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "http/form.h"
#include "http/memory_budget.h"
#include "http/multipart.h"
#include "utils/result.h"

namespace stashly {

// Where a request's body comes from; the server implements it over the connection.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next piece of the body, valid until the next call; an empty view once the body has ended.
  // An Error when the connection fails or the body's framing is malformed.
  virtual boost::asio::awaitable<Result<std::string_view>> Next() = 0;
  // The body's declared length (Content-Length), or nullopt when it is chunked.
  virtual std::optional<uint64_t> Length() const = 0;
};

// Bounds on what the body readers hold in memory.
struct BodyLimits {
  int64_t multipart_memory = 4 << 20;  // bytes of a multipart body kept in memory
  int64_t url_encoded = 1 << 20;       // a URL-encoded form body is read whole
  int64_t json = 1 << 20;              // so is a JSON body
  std::filesystem::path spill_dir;     // where multipart parts beyond the memory bound go
  // Memory shared by the bodies of all requests, and how long a request waits for its share
  // when it is all taken; none when null (tests of single requests).
  MemoryBudget* budget = nullptr;
  std::chrono::milliseconds budget_patience{60'000};
};

// One HTTP request as handlers see it. The head is read before any handler runs; the body is read
// only when a handler asks for it, so a guard can refuse a request without receiving its body.
// Used by one request at a time; not thread-safe.
class Request {
 public:
  struct Head {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;    // percent-decoded
    std::string query;   // raw, without "?"
    std::vector<std::pair<std::string, std::string>> headers;
    boost::asio::ip::address peer;
  };

  Request(Head head, BodySource& body, const BodyLimits& limits)
      : head_(std::move(head)), body_(body), limits_(limits) {}

  const std::string& method() const { return head_.method; }
  const std::string& target() const { return head_.target; }
  const std::string& path() const { return head_.path; }
  const boost::asio::ip::address& peer() const { return head_.peer; }

  // The first value of a header (names compare case-insensitively), or the empty text.
  std::string_view Header(std::string_view name) const;
  // Every value of a header, in the order received (names compare case-insensitively).
  std::vector<std::string_view> HeaderValues(std::string_view name) const;
  // The value of a path parameter, percent-decoded; empty when the route has no such parameter.
  const std::string& Param(std::string_view name) const;
  // The first value of a query parameter, or nullptr. Pairs with malformed escapes are skipped.
  const std::string* Query(std::string_view name);

  // Reads the whole body, failing when it is longer than `limit` bytes (an Error of kind
  // kTooLarge: at once, without reading it, when its declared length says so, else as soon as the
  // body passes the limit), or when no memory for it becomes free in time.
  boost::asio::awaitable<Result<std::string>> ReadBody(int64_t limit);
  // Reads a URL-encoded or multipart form. Any other content type gives an empty form. With
  // `max_bytes`, a body that passes that many bytes is cut off there with an Error of kind
  // kTooLarge (so is a URL-encoded one over its own bound); files spilled so far are removed.
  // `digest` says whether a multipart form's file parts are hashed as they arrive.
  boost::asio::awaitable<Result<Form>> ReadForm(std::optional<int64_t> max_bytes = std::nullopt,
                                                FileDigest digest = FileDigest::kNone);
  // Reads a body meant for BindJson, bounded like every JSON body. (Binding is a separate step:
  // an initializer list cannot live across a suspension in g++ 12.)
  boost::asio::awaitable<Result<std::string>> ReadJsonBody() { return ReadBody(limits_.json); }

  // Headers that go out with whatever answer this request gets, even a failure's.
  void AddReplyHeader(std::string name, std::string value) {
    reply_headers_.emplace_back(std::move(name), std::move(value));
  }
  const std::vector<std::pair<std::string, std::string>>& reply_headers() const {
    return reply_headers_;
  }

  void set_params(Params params) { params_ = std::move(params); }

 private:
  Head head_;
  BodySource& body_;
  const BodyLimits& limits_;
  // Takes the memory a body read into memory may use from the shared budget.
  boost::asio::awaitable<bool> takeMemory(int64_t limit);

  Params params_;
  std::optional<Params> query_;
  BudgetShare memory_;  // given back when the request ends  // parsed on first use
  std::vector<std::pair<std::string, std::string>> reply_headers_;
};

}  // namespace stashly
