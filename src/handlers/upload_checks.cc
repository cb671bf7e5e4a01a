/*
 * Works out the length an upload declares and the most its body may take, so that callers can
 * refuse it before reading.
 */
#include "handlers/upload_checks.h"

#include <limits>
#include <string_view>

#include "handlers/error_reply.h"
#include "utils/decimal.h"

namespace stashly {

std::optional<int64_t> DeclaredLength(const Request& request) {
  // In HTTP, Transfer-Encoding overrides Content-Length, so the length stays unknown.
  if (!request.Header("Transfer-Encoding").empty()) return std::nullopt;
  const std::string_view text = request.Header("Content-Length");
  if (text.empty()) return 0;
  return ParseDecimal(text, Sign::kNone);
}

int64_t WithFormOverhead(int64_t limit) {
  int64_t sum = 0;
  // Clamped, because a wrapped sum would be negative and refuse uploads of any size.
  if (__builtin_add_overflow(limit, kFormOverhead, &sum))
    return std::numeric_limits<int64_t>::max();
  return sum;
}

Reply DiskFullReply() {
  return ErrorReply(ErrorKind::kUnavailable, "服务器磁盘空间不足，请稍后再试");
}

}  // namespace stashly
