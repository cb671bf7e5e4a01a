#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "http/reply.h"
#include "http/request.h"

namespace stashly {

// Serves the file or directory at `disk_path` as the answer to `request`, the way browsers and
// caches expect of a static file server:
// - a request path with a ".." element (between "/" or "\") is refused 400 "invalid URL path";
// - a request path ending in "/index.html" is redirected to "./";
// - a file is streamed with Content-Type from its extension (else sniffed from its first 512
//   bytes), Last-Modified, Accept-Ranges; If-Modified-Since / If-Unmodified-Since / If-None-Match
//   / If-Match / If-Range are honoured (304, 412), and a single byte range is answered 206 with
//   Content-Range (416 when it cannot be satisfied; several ranges get the whole file);
// - a directory is redirected to its path with "/" added, or answered with its index.html, or
//   with an HTML list of its entries;
// - what cannot be opened is answered 404 "404 page not found" or 403 "403 Forbidden".
// Thread-safe; the answer holds the open file, which closes once it has been sent.
Reply serveFile(const Request& request, const std::filesystem::path& disk_path);

// `text` for HTML text or a quoted attribute value: "&", "<", ">", the double quote and the
// apostrophe become character references, so the browser shows `text` as it is.
std::string EscapeHtml(std::string_view text);

// Whether a path has a ".." element (between "/" or "\").
bool ContainsDotDot(std::string_view path);
// The refusal serveFile gives a request path with a ".." element, or nullopt. Callers that look
// at the file system before serveFile ask first, so that no answer depends on what exists
// outside the served folder.
std::optional<Reply> RefuseUnsafePath(const Request& request);

// The Content-Type for a file name's extension (compared without regard to case), or nullopt.
std::optional<std::string> ContentTypeByExtension(std::string_view name);
// The Content-Type that the first bytes of a file suggest; "application/octet-stream" when
// nothing fits.
std::string SniffContentType(std::string_view head);

// A time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), and back; parsing also takes the two
// obsolete forms, and fails with nullopt.
std::string FormatHttpDate(std::time_t time);
std::optional<std::time_t> ParseHttpDate(std::string_view text);

// What a Range header asks of a body of `size` bytes.
struct RangeRequest {
  enum class Kind {
    kWhole,          // no header, or several satisfiable ranges
    kPart,           // one satisfiable range: bytes first..last, both included
    kUnsatisfiable,  // malformed, or nothing in it lies inside the body
  };
  Kind kind = Kind::kWhole;
  int64_t first = 0;
  int64_t last = 0;
};
RangeRequest ParseRange(std::string_view header, int64_t size);

}  // namespace stashly
