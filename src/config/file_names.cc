/*
 * Turns client file names into names fit for storage, splits off extensions, tells plain names
 * from paths and writes local dates as folder paths. The name functions look for ASCII bytes,
 * which never occur inside a multi-byte UTF-8 character, so replacing them leaves other letters
 * intact.
 */
#include "config/file_names.h"

#include <chrono>
#include <cstdio>

#include <time.h>

namespace stashly {
namespace {

constexpr std::string_view kUnnamed = "unnamed_file";
constexpr std::string_view kReplaced = "\\/:*?\"<>| ";
constexpr size_t kMaxNameBytes = 255;

}  // namespace

std::string SanitizeFilename(std::string_view name) {
  if (name.empty()) return std::string(kUnnamed);
  // The folders must go first: the loop below turns separators into underscores, after which the
  // last part could not be found.
  if (const size_t slash = name.find_last_of("/\\"); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  // Replacing and collapsing in one pass: an underscore is written only when the previous
  // character written was not one.
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    const char mapped = kReplaced.find(c) == std::string_view::npos ? c : '_';
    // For "a: *?|b" the colon writes one underscore and the four characters after it are skipped,
    // giving "a_b".
    if (mapped == '_' && !out.empty() && out.back() == '_') continue;
    out += mapped;
  }
  const size_t first = out.find_first_not_of("._");
  if (first == std::string::npos) return std::string(kUnnamed);
  out = out.substr(first, out.find_last_not_of("._") - first + 1);
  // Cutting after the trim keeps as much of the name as possible: a dot, 256 letters and a dot
  // give 255 letters.
  if (out.size() > kMaxNameBytes) out.resize(kMaxNameBytes);
  return out;
}

std::string GetFileExtension(std::string_view name) {
  // `i` is one past the byte looked at, so the unsigned counter can end at 0 without wrapping.
  for (size_t i = name.size(); i > 0; --i) {
    const char c = name[i - 1];
    if (c == '.') return std::string(name.substr(i - 1));
    if (c == '/' || c == '\\') break;
  }
  return std::string();
}

std::string GetFilePrefix(std::string_view name) {
  return std::string(name.substr(0, name.size() - GetFileExtension(name).size()));
}

bool IsPlainName(std::string_view name) {
  // The explicit length 3 keeps the NUL in the set, which would otherwise end the literal early.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string GetDatePath(Instant now) {
  // floor also rounds times before 1970 down, where a plain cast would round toward zero.
  const time_t seconds = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  struct tm local {};
  localtime_r(&seconds, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%04d/%02d/%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday);
  return text;
}

std::string GetDatePath() {
  return GetDatePath(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

}  // namespace stashly
