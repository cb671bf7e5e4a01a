#pragma once

#include <cstdint>
#include <string_view>

// The archive that carries the theme bundle inside the program. All integers are little-endian.
//
//   magic        8 bytes, "STHEMES1"
//   count        u32, the number of entries
//   count times:
//     kind       u8, kEntryDirectory or kEntryFile
//     path size  u32
//     path       the entry's slash-separated path relative to the bundle root, no leading slash
//     offset     u64, where the file's bytes begin, counted from the start of the archive
//     size       u64, the file's length (0 for a directory)
//   data         the files' bytes
//
// Entries come in walk order: depth first, the entries of each directory in byte order of their
// names, a directory before its contents; the root itself has no entry.

namespace stashly::bundle_format {

inline constexpr std::string_view kMagic = "STHEMES1";
inline constexpr uint8_t kEntryDirectory = 0;
inline constexpr uint8_t kEntryFile = 1;

}  // namespace stashly::bundle_format
