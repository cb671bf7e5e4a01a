/*
 * Turns an archive into a table of named byte ranges and looks files up in it. Parse walks the
 * table with a Cursor, checks each path and range before keeping the entry, then sorts an index
 * that ReadFile searches. ReadFile can therefore return a file's bytes without checking their
 * range again.
 */
#include "themes/bundle.h"

#include <algorithm>
#include <cstdint>

#include "themes/bundle_format.h"

namespace stashly {
namespace {

// Reads little-endian integers off the front of an archive; any read past its end fails.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}

  bool Skip(std::string_view expected) {
    if (!bytes_.starts_with(expected)) return false;
    bytes_.remove_prefix(expected.size());
    return true;
  }
  template <typename T>
  bool Read(T* value) {
    if (bytes_.size() < sizeof(T)) return false;
    T result = 0;
    // Each byte widens to T before the shift, so the last byte of a uint64_t can move 56 bits.
    // Going through unsigned char keeps a byte such as 0x89 from sign-extending over the higher
    // bits.
    for (size_t i = 0; i < sizeof(T); ++i) {
      result |= static_cast<T>(static_cast<unsigned char>(bytes_[i])) << (8 * i);
    }
    bytes_.remove_prefix(sizeof(T));
    *value = result;
    return true;
  }
  bool Take(size_t size, std::string_view* out) {
    if (bytes_.size() < size) return false;
    *out = bytes_.substr(0, size);
    bytes_.remove_prefix(size);
    return true;
  }

 private:
  std::string_view bytes_;
};

}  // namespace

bool ValidBundlePath(std::string_view path) {
  if (path.empty()) return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string_view element = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // A leading, doubled or trailing slash shows up as an empty element: for "a/", start becomes 2
    // and the last element is "".
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Result<ThemeBundle> ThemeBundle::Parse(std::string_view archive) {
  const Error corrupt{"theme bundle is corrupt"};
  Cursor cursor(archive);
  uint32_t count = 0;
  if (!cursor.Skip(bundle_format::kMagic) || !cursor.Read(&count)) return corrupt;
  ThemeBundle bundle;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t kind = 0;
    uint32_t path_size = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    Entry entry;
    if (!cursor.Read(&kind) || !cursor.Read(&path_size) || !cursor.Take(path_size, &entry.path) ||
        !cursor.Read(&offset) || !cursor.Read(&size)) {
      return corrupt;
    }
    if (!ValidBundlePath(entry.path)) return corrupt;
    // Testing the offset first keeps the subtraction from wrapping, and the sum offset + size,
    // which could overflow, is never formed: in 100 bytes, offset 90 allows a size of up to 10. A
    // directory's offset and size are ignored.
    if (kind == bundle_format::kEntryDirectory) {
      entry.directory = true;
    } else if (kind != bundle_format::kEntryFile || offset > archive.size() ||
               size > archive.size() - offset) {
      return corrupt;
    } else {
      entry.data = archive.substr(offset, size);
    }
    bundle.entries_.push_back(entry);
  }
  // Walk order differs from the byte order of whole paths: "a/x" is walked before "a.txt", yet '.'
  // sorts before '/'. The binary search needs byte order, hence a separate index.
  bundle.by_path_.resize(bundle.entries_.size());
  for (size_t i = 0; i < bundle.by_path_.size(); ++i) bundle.by_path_[i] = i;
  std::sort(bundle.by_path_.begin(), bundle.by_path_.end(), [&bundle](size_t a, size_t b) {
    return bundle.entries_[a].path < bundle.entries_[b].path;
  });
  return bundle;
}

Result<std::string_view> ThemeBundle::ReadFile(std::string_view path) const {
  if (!ValidBundlePath(path)) return Error{"invalid path: " + std::string(path)};
  const auto it = std::lower_bound(
      by_path_.begin(), by_path_.end(), path,
      [this](size_t index, std::string_view wanted) { return entries_[index].path < wanted; });
  // lower_bound may stop at a later path when the wanted one is missing, so equality is checked.
  if (it == by_path_.end() || entries_[*it].path != path) {
    return Error{"file does not exist: " + std::string(path)};
  }
  if (entries_[*it].directory) return Error{"is a directory: " + std::string(path)};
  return entries_[*it].data;
}

}  // namespace stashly
