#include "handlers/upload_checks.h"

#include <charconv>
#include <limits>
#include <string_view>

#include "http/envelope.h"

namespace stashly {

std::optional<int64_t> DeclaredLength(const Request& request) {
  if (!request.Header("Transfer-Encoding").empty()) return std::nullopt;
  const std::string_view text = request.Header("Content-Length");
  if (text.empty()) return 0;
  int64_t length = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (ec != std::errc() || end != text.data() + text.size() || length < 0) return std::nullopt;
  return length;
}

int64_t WithFormOverhead(int64_t limit) {
  int64_t sum = 0;
  if (__builtin_add_overflow(limit, kFormOverhead, &sum))
    return std::numeric_limits<int64_t>::max();
  return sum;
}

Reply DiskFullReply() { return Envelope(503, "服务器磁盘空间不足，请稍后再试"); }

}  // namespace stashly
