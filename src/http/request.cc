/*
 * Answers lookups on a request's head and reads its body on demand, either whole or as a form. A
 * read first takes memory from the shared budget through takeMemory, then pulls pieces from the
 * body source until an empty one marks the end, checking the running size before a piece is stored
 * or parsed. ReadForm goes by Content-Type and leaves URL-encoded bodies to ReadBody. Nothing here
 * rewinds the source, so a second read does not start the body over.
 */
#include "http/request.h"

#include <algorithm>

#include "http/form.h"
#include "utils/text.h"

namespace stashly {
namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [key, value] : head_.headers) {
    if (EqualsIgnoringCase(key, name)) {
      return value;
    }
  }
  return {};
}

std::vector<std::string_view> Request::HeaderValues(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [key, value] : head_.headers) {
    if (EqualsIgnoringCase(key, name)) {
      values.emplace_back(value);
    }
  }
  return values;
}

const std::string& Request::Param(std::string_view name) const {
  // Static, so the reference returned for a missing parameter stays valid after the call.
  static const std::string kEmpty;
  const std::string* value = params_.Get(name);
  return value != nullptr ? *value : kEmpty;
}

const std::string* Request::Query(std::string_view name) {
  if (!query_) query_ = ParseQuery(head_.query);
  return query_->Get(name);
}

boost::asio::awaitable<bool> Request::takeMemory(int64_t limit) {
  if (limits_.budget == nullptr) co_return true;
  const std::optional<uint64_t> declared = body_.Length();
  // A declared length can lower the claim but not raise it past limit: with a limit of 1 MiB, 2000
  // declared bytes claim 2000, and a chunked body claims the full 1 MiB.
  const int64_t bytes =
      declared ? static_cast<int64_t>(std::min<uint64_t>(*declared, limit)) : limit;
  if (bytes == 0) co_return true;
  if (!co_await limits_.budget->Take(bytes, limits_.budget_patience)) co_return false;
  memory_ = BudgetShare(*limits_.budget, bytes);
  co_return true;
}

boost::asio::awaitable<Result<std::string>> Request::ReadBody(int64_t limit) {
  const std::optional<uint64_t> declared = body_.Length();
  // Refused before takeMemory, so a body known to be too long does not wait for budget.
  if (declared && *declared > static_cast<uint64_t>(limit)) {
    co_return Error{"request body too large", ErrorKind::kTooLarge};
  }
  if (!co_await takeMemory(limit)) co_return Error{"server busy"};
  std::string body;
  for (;;) {
    Result<std::string_view> piece = co_await body_.Next();
    if (!piece) co_return piece.error();
    if (piece->empty()) break;
    // Needed besides the check above, since a chunked body declares no length.
    if (static_cast<int64_t>(body.size() + piece->size()) > limit) {
      co_return Error{"request body too large", ErrorKind::kTooLarge};
    }
    body.append(*piece);
  }
  co_return body;
}

boost::asio::awaitable<Result<Form>> Request::ReadForm(std::optional<int64_t> max_bytes,
                                                       FileDigest digest) {
  const std::string_view content_type = Header("Content-Type");
  if (StartsWithNoCase(content_type, "application/x-www-form-urlencoded")) {
    // The smaller bound wins: max_bytes may tighten limits_.url_encoded but not widen it.
    Result<std::string> body =
        co_await ReadBody(std::min(limits_.url_encoded, max_bytes.value_or(limits_.url_encoded)));
    if (!body) co_return body.error();
    Result<Params> fields = ParseUrlEncoded(*body);
    if (!fields) co_return fields.error();
    Form form;
    form.fields = std::move(*fields);
    co_return form;
  }
  if (!StartsWithNoCase(content_type, "multipart/form-data")) co_return Form{};
  Result<std::string> boundary = BoundaryFromContentType(content_type);
  if (!boundary) co_return boundary.error();
  if (!co_await takeMemory(limits_.multipart_memory)) co_return Error{"server busy"};
  MultipartParser parser(std::move(*boundary), limits_.spill_dir, limits_.multipart_memory, digest);
  int64_t received = 0;
  for (;;) {
    Result<std::string_view> piece = co_await body_.Next();
    if (!piece) co_return piece.error();
    if (piece->empty()) break;
    received += static_cast<int64_t>(piece->size());
    // Counts the raw body, part headers and boundaries included, and comes before Feed, so the
    // piece that crosses the cap is not parsed.
    if (max_bytes && received > *max_bytes) {
      co_return Error{"request body too large", ErrorKind::kTooLarge};
    }
    if (Result<void> fed = parser.Feed(*piece); !fed) co_return fed.error();
  }
  co_return parser.Finish();
}

}  // namespace stashly
