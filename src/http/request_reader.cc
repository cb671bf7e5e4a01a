/*
 * Takes a request head from raw bytes to checked parts, and escapes text for use in a URL.
 * ConfigureParser sets a parser's limits, PutSome feeds it from a buffer, and CheckHead turns an
 * overlong line or a bad header value into a status code. SplitTarget yields a decoded path and a
 * raw query: the path is refused if it holds CR, LF or NUL once decoded, while the query keeps its
 * escapes untouched.
 */
#include "http/request_reader.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include <boost/beast/http/error.hpp>

namespace stashly {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes an unsigned char so that bytes from 0x80 up do not turn negative and pass as below 0x20.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

void ConfigureParser(RequestParser& parser, const HeadLimits& limits) {
  // Beast keeps each field in a 16-bit slot and throws for a longer one; the head limit, capped
  // below that, keeps every field within it.
  parser.header_limit(std::min<uint32_t>(limits.head, 65000));
  parser.body_limit(boost::none);  // each endpoint bounds what it reads
}

size_t PutSome(RequestParser& parser, boost::beast::flat_buffer& buffer,
               boost::system::error_code& ec) {
  namespace http = boost::beast::http;
  size_t used = 0;
  try {
    used = parser.put(buffer.data(), ec);
  } catch (const std::length_error&) {
    ec = http::error::header_limit;  // beast stores a field in at most 64 KiB
  } catch (const std::exception&) {
    ec = http::error::bad_value;
  }
  // When put throws, used is still 0, so nothing is consumed and ec alone tells of the failure.
  buffer.consume(used);
  return used;
}

int CheckHead(const RequestParser::value_type& head, const HeadLimits& limits) {
  if (head.target().size() > limits.line) return 414;
  for (const auto& field : head) {
    // A line is "name: value" and its line break.
    if (field.name_string().size() + field.value().size() + 4 > limits.line) return 431;
    for (const char c : field.value()) {
      if (c == '\r' || c == '\n' || c == '\0') return 400;
    }
  }
  return 0;
}

std::optional<std::string> DecodePath(std::string_view raw) {
  std::string path;
  path.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      // Both digits must exist: in "/a%4" the "%" is at 2, and 2 + 2 reaches the size of 4.
      if (i + 2 >= raw.size()) return std::nullopt;
      const int high = HexValue(raw[i + 1]);
      const int low = HexValue(raw[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    // Tested after decoding, so "%0D", which gives 0 * 16 + 13, is caught like a bare CR.
    if (c == '\r' || c == '\n' || c == '\0') return std::nullopt;
    path.push_back(c);
  }
  return path;
}

std::optional<std::pair<std::string, std::string>> SplitTarget(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    const size_t authority = target.find("//") + 2;
    const size_t path_start = target.find_first_of("/?", authority);
    target = path_start == std::string_view::npos ? "/" : target.substr(path_start);
    if (target.front() == '?') return std::nullopt;
  }
  if (target == "*") return std::pair<std::string, std::string>{"*", ""};
  if (target.empty() || target.front() != '/') return std::nullopt;
  // Found before decoding, so an escaped "%3F" stays part of the path instead of starting the
  // query.
  const size_t question = target.find('?');
  std::optional<std::string> path = DecodePath(target.substr(0, question));
  if (!path) return std::nullopt;
  std::string query;
  if (question != std::string_view::npos) query = target.substr(question + 1);
  return std::pair{std::move(*path), std::move(query)};
}

std::string EscapeForLocation(std::string_view text, bool keep_escapes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Only the "%" is decided here; its two digits pass as bare characters on the next rounds.
    // With keep_escapes, "%41" stays and "%zz" becomes "%25zz".
    const bool escape_kept = keep_escapes && c == '%' && i + 2 < text.size() &&
                             HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0;
    const bool bare = !IsControl(c) && c < 0x80 && c != ' ' && c != '"' && c != '<' && c != '>' &&
                      c != '\\' && c != '^' && c != '`' && c != '{' && c != '|' && c != '}' &&
                      (c != '%' || escape_kept);
    if (bare) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace stashly
