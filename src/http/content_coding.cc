/*
 * Chooses between Brotli and gzip by weighing the elements of a header. PreferredCoding cuts the
 * header at commas, Weight turns an element's parameters into thousandths, and the choice is made
 * after the last element, so "*" may stand before or after the names it does not cover. A coding
 * named twice keeps its last weight.
 */
#include "http/content_coding.h"

#include <algorithm>
#include <cctype>

#include "utils/decimal.h"
#include "utils/text.h"

namespace stashly {
namespace {

// The weight of one element's parameters ("q=0.5"), in thousandths; 1000 when none is given,
// 0 when the weight cannot be read (such an element is not taken as acceptable).
int Weight(std::string_view parameters) {
  while (!parameters.empty()) {
    const size_t semicolon = parameters.find(';');
    const std::string_view parameter = TrimBlanks(parameters.substr(0, semicolon));
    // The npos case is needed: npos + 1 wraps to 0, and the loop would read the same text for
    // ever.
    parameters =
        semicolon == std::string_view::npos ? std::string_view() : parameters.substr(semicolon + 1);
    // The length test comes first because both characters are read; parameters other than q are
    // passed over.
    if (parameter.size() < 2 || std::tolower(static_cast<unsigned char>(parameter[0])) != 'q' ||
        parameter[1] != '=') {
      continue;
    }
    const std::optional<double> q = ParseDecimalNumber(parameter.substr(2));
    if (!q || *q < 0 || *q > 1) return 0;
    // Adding 0.5 rounds to the nearest thousandth: 0.8 gives 800, while 0.0004 gives 0 and so
    // counts as not acceptable.
    return static_cast<int>(*q * 1000 + 0.5);
  }
  return 1000;
}

}  // namespace

std::optional<ContentCoding> PreferredCoding(std::string_view header) {
  // -1: not named; otherwise the weight given.
  int brotli = -1;
  int gzip = -1;
  int any = -1;
  while (!header.empty()) {
    const size_t comma = header.find(',');
    const std::string_view element = TrimBlanks(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    const size_t semicolon = element.find(';');
    const std::string_view name = TrimBlanks(element.substr(0, semicolon));
    const int weight =
        semicolon == std::string_view::npos ? 1000 : Weight(element.substr(semicolon + 1));
    if (EqualsIgnoringCase(name, "br")) {
      brotli = weight;
    } else if (EqualsIgnoringCase(name, "gzip") || EqualsIgnoringCase(name, "x-gzip")) {
      gzip = weight;
    } else if (name == "*") {
      any = weight;
    }
  }
  // Only a coding still at -1 takes the weight of "*". For "br;q=0, *" Brotli stays at 0 and gzip
  // gets 1000; with no "*" either, -1 becomes 0.
  if (brotli < 0) brotli = std::max(any, 0);
  if (gzip < 0) gzip = std::max(any, 0);
  if (brotli == 0 && gzip == 0) return std::nullopt;
  return brotli >= gzip ? ContentCoding::kBrotli : ContentCoding::kGzip;
}

std::string_view CodingName(ContentCoding coding) {
  return coding == ContentCoding::kBrotli ? "br" : "gzip";
}

std::string_view CodingSuffix(ContentCoding coding) {
  return coding == ContentCoding::kBrotli ? ".br" : ".gz";
}

}  // namespace stashly
