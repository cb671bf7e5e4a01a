/*
 * Splits encoded text into pairs and decodes them, for form bodies and for query strings. Both
 * readers share forEachPair and decode and differ in how they treat a malformed escape: the body
 * reader stops and fails, the query reader drops that pair and goes on. Splitting comes before
 * decoding, so an escaped "&" or "=" ends up inside a name or value instead of separating it.
 */
#include "http/form.h"

#include <optional>

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

namespace stashly {
namespace {

// Percent-decodes one name or value, "+" as a space; nullopt for a malformed escape.
std::optional<std::string> decode(std::string_view text) {
  // Checks the escapes first, so a bad one such as "%zz" becomes nullopt here and decode below
  // works on valid input.
  const auto checked = boost::urls::make_pct_string_view(text);
  if (checked.has_error()) return std::nullopt;
  boost::urls::encoding_opts options;
  options.space_as_plus = true;
  return checked->decode(options);
}

// Calls `pair(name, value)` for every non-empty "&"-separated piece of `text`, still encoded.
// Stops early when `pair` returns false.
template <typename PairFn>
void forEachPair(std::string_view text, PairFn pair) {
  while (!text.empty()) {
    const size_t amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    // Without "=", eq is npos and the whole piece is the name; "a=b=c" gives the name "a" and the
    // value "b=c".
    const std::string_view name = piece.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    if (!pair(name, value)) return;
  }
}

}  // namespace

const std::string* Params::Get(std::string_view name) const {
  for (const Entry& entry : entries_) {
    // Names are compared exactly, case included, in the order they were added.
    if (entry.first == name) return &entry.second;
  }
  return nullptr;
}

Result<Params> ParseUrlEncoded(std::string_view body) {
  Params params;
  bool malformed = false;
  forEachPair(body, [&](std::string_view name, std::string_view value) {
    std::optional<std::string> decoded_name = decode(name);
    std::optional<std::string> decoded_value = decode(value);
    if (!decoded_name || !decoded_value) {
      // forEachPair returns nothing, so this flag carries the failure out; pairs already added are
      // dropped with params.
      malformed = true;
      return false;
    }
    params.Add(std::move(*decoded_name), std::move(*decoded_value));
    return true;
  });
  if (malformed) return Error{"form: malformed percent-escape"};
  return params;
}

Params ParseQuery(std::string_view query) {
  Params params;
  forEachPair(query, [&](std::string_view name, std::string_view value) {
    std::optional<std::string> decoded_name = decode(name);
    std::optional<std::string> decoded_value = decode(value);
    if (decoded_name && decoded_value) {
      params.Add(std::move(*decoded_name), std::move(*decoded_value));
    }
    // Returns true even for a skipped pair, so the pairs after it are still read.
    return true;
  });
  return params;
}

}  // namespace stashly
