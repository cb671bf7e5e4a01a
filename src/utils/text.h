#pragma once

#include <algorithm>
#include <functional>
#include <string_view>

namespace stashly {

// `text` without the spaces and tabs at either end (HTTP's optional white space, and the blanks
// around the items of a comma-separated setting).
inline std::string_view TrimBlanks(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Whether `a` and `b` are the same text when ASCII letters are compared without their case (header
// names, content codings, parameter names).
inline bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

// A hash of text that also takes a string_view, for unordered maps keyed by std::string that are
// searched without making a string (with std::equal_to<>).
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

}  // namespace stashly
