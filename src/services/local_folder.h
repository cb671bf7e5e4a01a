#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace stashly {

// The local folder is where the operator puts files by hand for the console to list, delete or
// share. These functions take the folder's path (StorageService::GetLocalDir) and keep no state;
// they are thread-safe as far as the file system is.

// One file of the local folder.
struct LocalFile {
  std::string file;   // its name within the folder
  std::string ctime;  // last modification, local time, "YYYY-MM-DD HH:MM:SS"
  int64_t size = 0;   // bytes
};

// Creates `dir` with missing parents (mode 0755 subject to the file-creation mask) and lists its
// entries in byte order of their names, skipping folders (also through a symbolic link) and
// entries whose details cannot be read, such as a broken link. A folder that cannot be read
// lists nothing.
std::vector<LocalFile> ListLocalFiles(const std::filesystem::path& dir);

// Removes the entry `name` directly inside `dir`: a file, a symbolic link (not its target) or an
// empty folder. False, removing nothing, when `name` is not a plain name (IsPlainName: empty,
// ".", "..", or holding "/", "\" or NUL) or the removal fails (no such entry, a folder that is
// not empty, no permission).
bool RemoveLocalEntry(const std::filesystem::path& dir, std::string_view name);

}  // namespace stashly
