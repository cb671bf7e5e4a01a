#pragma once

#include <string_view>

namespace stashly {

// `text` without the spaces and tabs at either end (HTTP's optional white space, and the blanks
// around the items of a comma-separated setting).
inline std::string_view TrimBlanks(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace stashly
