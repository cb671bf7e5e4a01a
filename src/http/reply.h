#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/unique_fd.h"

namespace stashly {

// A file to send as the body: `length` bytes from `offset` of an open file. The descriptor closes
// when the reply is destroyed, whether the answer was written in full or the client went away.
struct FileBody {
  UniqueFd fd;
  int64_t offset = 0;
  int64_t length = 0;
};

// The longest header value an answer carries; longer values are cut when they are set.
inline constexpr size_t kMaxHeaderValue = 8 << 10;

// `value` made safe to send as a header value: CR, LF and NUL are dropped (they would end the
// header and let the rest pose as headers of its own) and the text is cut at kMaxHeaderValue.
std::string HeaderValue(std::string_view value);
// Appends HeaderValue(value) to `out`.
void AppendHeaderValue(std::string& out, std::string_view value);

// An answer as a handler builds it. The server adds Content-Length and the connection headers.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<FileBody> file;  // when set, sent instead of `body`

  // Sets a header, replacing one of the same name; the value goes through HeaderValue.
  void SetHeader(std::string_view name, std::string_view value);
  // The value of `name` (case-insensitive), or nullptr.
  const std::string* Header(std::string_view name) const;

  static Reply Text(int status, std::string body, std::string_view content_type);
  static Reply Empty(int status) {
    Reply reply;
    reply.status = status;
    return reply;
  }
};

}  // namespace stashly
