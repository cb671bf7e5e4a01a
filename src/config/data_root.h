#pragma once

#include <filesystem>
#include <string_view>

namespace stashly {

// The folder that holds everything the service keeps, relative to the working folder: the
// database, the stored files (share/data/…), the operator's local folder, spilled request
// bodies and the lock that tells two servers of one folder apart.
inline constexpr std::string_view kDataRoot = "./data";

// The names of what lies directly in it.
inline constexpr std::string_view kDatabaseFile = "parcelhaven.db";
inline constexpr std::string_view kSpillFolder = ".uploads";

// Where request bodies too large to hold in memory wait: inside the data root, on the file system
// of the stored files, so that keeping one is a rename.
inline std::filesystem::path SpillDir(const std::filesystem::path& root) {
  return root / kSpillFolder;
}

inline std::filesystem::path DatabasePath(const std::filesystem::path& root) {
  return root / kDatabaseFile;
}

}  // namespace stashly
