/*
 * Writes the status line and headers of an answer as one string. ResponseHead first gathers the
 * headers of both lists as views, dropping duplicates and the ones the server owns, then appends
 * them with their values cleaned. It writes a length whenever it is given one, whatever the
 * status, so a caller has to pass none where IsBodilessStatus holds.
 */
#include "http/response_head.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include <boost/beast/http/status.hpp>
#include <fmt/compile.h>
#include <fmt/format.h>

#include "http/reply.h"
#include "utils/text.h"

namespace stashly {
namespace {

bool IsServerHeader(std::string_view name) {
  return EqualsIgnoringCase(name, "Connection") || EqualsIgnoringCase(name, "Content-Length");
}

}  // namespace

bool IsBodilessStatus(int status) { return status / 100 == 1 || status == 204 || status == 304; }

std::string ResponseHead(int status, unsigned version, const HeaderList& first,
                         const HeaderList& then, bool keep_alive, std::optional<uint64_t> length) {
  // The few headers of an answer, each kept once: a later one replaces an earlier one.
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  fields.reserve(first.size() + then.size());
  for (const HeaderList* list : {&first, &then}) {
    for (const auto& [name, value] : *list) {
      if (IsServerHeader(name)) continue;
      // Also catches repeats within one list: "X-A: 1" and then "x-a: 2" leaves just "x-a: 2".
      std::erase_if(fields,
                    [&](const auto& field) { return EqualsIgnoringCase(field.first, name); });
      fields.emplace_back(name, value);
    }
  }
  const std::string_view reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  std::string head;
  head.reserve(128 + fields.size() * 48);
  fmt::format_to(std::back_inserter(head), FMT_COMPILE("HTTP/{}.{} {:03} {}\r\n"), version / 10,
                 version % 10, status, reason);
  for (const auto& [name, value] : fields) {
    head.append(name).append(": ");
    AppendHeaderValue(head, value);
    head.append("\r\n");
  }
  // Connections persist by default in HTTP/1.1 but not in HTTP/1.0, so only a departure from the
  // default is stated.
  if (version >= 11 && !keep_alive) head.append("Connection: close\r\n");
  if (version < 11 && keep_alive) head.append("Connection: keep-alive\r\n");
  if (length)
    fmt::format_to(std::back_inserter(head), FMT_COMPILE("Content-Length: {}\r\n"), *length);
  head.append("\r\n");
  return head;
}

}  // namespace stashly
