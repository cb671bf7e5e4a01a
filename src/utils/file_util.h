#pragma once

#include <filesystem>
#include <string_view>

#include "utils/result.h"

namespace stashly {

// Whether `dir` holds no entries. A folder that cannot be read counts as empty.
bool IsDirectoryEmpty(const std::filesystem::path& dir);

// Whether `path` is a directory (following links).
bool IsDirectory(const std::filesystem::path& path);

// "<operation> <path>: <reason of errno `error`>".
Error SystemError(std::string_view operation, const std::filesystem::path& path, int error);

// The failure of a file operation as a client may see it: logs `prefix` followed by the whole text
// of `error`, paths included, and answers `prefix` followed by the reason alone (what follows the
// last ": " of a text written as SystemError writes it, such as "No such file or directory"), so
// that no answer shows where the server keeps its files.
Error ClientFileError(std::string_view prefix, const Error& error);

// Like `mkdir -p` with mode 0755 for what it creates. An existing directory is fine, also one that
// another thread makes meanwhile; the error names the path that could not be made.
Result<void> MakeDirectories(const std::filesystem::path& dir);

// Writes all of `bytes` to `fd`; answers 0 or the errno of the failure.
int WriteAll(int fd, std::string_view bytes);

}  // namespace stashly
