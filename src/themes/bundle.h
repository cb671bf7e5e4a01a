#pragma once

#include <string_view>
#include <vector>

#include "utils/result.h"

namespace stashly {

// A read-only tree of files held in one archive (see themes/bundle_format.h). It refers to the
// archive's bytes without copying them, so those must outlive it. Immutable: thread-safe.
class ThemeBundle {
 public:
  struct Entry {
    std::string_view path;  // relative, slash-separated, e.g. "2024/assets/logo.png"
    bool directory = false;
    std::string_view data;  // a file's bytes; empty for a directory
  };

  // An empty bundle.
  ThemeBundle() = default;
  // Reads the archive's table; an Error when it is truncated, its magic is wrong, a file lies
  // outside the data or a path is not valid (see ValidPath).
  static Result<ThemeBundle> Parse(std::string_view archive);

  // The bytes of the file at `path`; an Error for a missing path, a directory, or a path that is
  // not valid inside the bundle.
  Result<std::string_view> ReadFile(std::string_view path) const;

  // Every entry in walk order (a directory before its contents, names in byte order).
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;   // walk order
  std::vector<size_t> by_path_;  // indices into entries_, sorted by path
};

// Whether `path` names something inside a bundle: non-empty, without a leading or trailing
// slash, and with no empty, "." or ".." element.
bool ValidBundlePath(std::string_view path);

}  // namespace stashly
