#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

namespace stashly {

// How much of a request the server holds before a handler sees it. The defaults follow
// front-line servers (nginx, Go): a request line or header line of 8 KiB, 64 KiB of head in all.
struct HeadLimits {
  size_t line = 8 << 10;   // the request line, and each header or trailer line
  uint32_t head = 60 << 10;  // the whole head (request line and headers)
  // The connection's read buffer never grows past this: it bounds what a chunk-size line, its
  // extensions or any other framing may hold in memory.
  size_t read_buffer = (64 << 10) + (16 << 10);
};

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// Sets the parser's limits for one request; its body is read piecewise, so no body limit.
void ConfigureParser(RequestParser& parser, const HeadLimits& limits);

// Feeds what `buffer` holds to the parser and consumes what it used; returns that length. Sets
// `ec` as beast does (need_more: the buffer ends inside a line; need_buffer: the body piece is
// full), and to header_limit or bad_value where beast would throw (a field it cannot store).
size_t PutSome(RequestParser& parser, boost::beast::flat_buffer& buffer,
               boost::system::error_code& ec);

// What is wrong with a parsed head: 0 when nothing, else the status to refuse it with (414 for a
// request target over the line limit, 431 for a header line over it, 400 for a control byte in
// a header value).
int CheckHead(const RequestParser::value_type& head, const HeadLimits& limits);

// Percent-decodes a path; nullopt for a malformed escape or one that decodes to CR, LF or NUL.
std::optional<std::string> DecodePath(std::string_view raw);

// Splits a request target into its decoded path and raw query; nullopt when it cannot be read
// (malformed, not origin- or absolute-form, or a path holding CR, LF or NUL).
std::optional<std::pair<std::string, std::string>> SplitTarget(std::string_view target);

// `text` with every byte that may not stand bare in a URL's path or query (controls, spaces,
// non-ASCII, quotes and the like) percent-encoded. With `keep_escapes` (a raw query), valid
// escapes stay as they are; without (a decoded path), every "%" is encoded too.
std::string EscapeForLocation(std::string_view text, bool keep_escapes);

}  // namespace stashly
