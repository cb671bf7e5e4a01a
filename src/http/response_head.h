#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace stashly {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The head of an answer as it goes on the wire: the status line, the headers of `first` and then
// of `then`, the connection header and the length, and the blank line that ends it.
// - A header set twice (names compare without case) is sent once, with the later value, in the
//   place of the later one. Values go through HeaderValue.
// - Connection and Content-Length belong to the server: any the lists carry are left out, and
//   the server's own follow the other headers. HTTP/1.1 says "Connection: close" when the
//   connection ends after the answer; HTTP/1.0 says "Connection: keep-alive" when it does not.
// - `length` is the body's length, sent as Content-Length when given.
std::string ResponseHead(int status, unsigned version, const HeaderList& first,
                         const HeaderList& then, bool keep_alive, std::optional<uint64_t> length);

// Whether an answer of this status carries no body and no length: 1xx, 204 and 304.
bool IsBodilessStatus(int status);

}  // namespace stashly
