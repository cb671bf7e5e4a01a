#pragma once

#include <cstdint>
#include <optional>

#include "http/reply.h"
#include "http/request.h"

namespace stashly {

// What a multipart form may add around the file or chunk it carries: boundaries, part headers
// and the small fields beside it.
inline constexpr int64_t kFormOverhead = 64 << 10;
// The longest body a text share may send: a text at its limit percent-encoded (three bytes for
// each) with the other fields fits well within it.
inline constexpr int64_t kMaxTextFormBytes = 1 << 20;

// The body length a request declares: its Content-Length (0 without one), or nullopt when the
// length is not known in advance (a chunked body).
std::optional<int64_t> DeclaredLength(const Request& request);

// `limit` plus kFormOverhead, held within the int64 range.
int64_t WithFormOverhead(int64_t limit);

// The answer to an upload refused because the disk is nearly full: 503 with
// "服务器磁盘空间不足，请稍后再试".
Reply DiskFullReply();

}  // namespace stashly
