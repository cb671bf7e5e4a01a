#pragma once

#include <optional>
#include <string_view>

namespace stashly {

// The compressed forms a static file may also be stored in, beside the file: "<name>.br" and
// "<name>.gz".
enum class ContentCoding { kBrotli, kGzip };

// The coding to answer in for an Accept-Encoding header: the acceptable one with the higher
// weight, Brotli on a tie; nullopt when neither is acceptable (no header, "identity", a weight of
// 0). Coding names match without regard to case; "*" stands for any coding not named.
std::optional<ContentCoding> PreferredCoding(std::string_view accept_encoding);

// "br" or "gzip", as Content-Encoding names it; ".br" or ".gz", the stored copy's suffix.
std::string_view CodingName(ContentCoding coding);
std::string_view CodingSuffix(ContentCoding coding);

}  // namespace stashly
