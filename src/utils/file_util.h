#pragma once

#include <filesystem>

namespace stashly {

// Whether `dir` holds no entries. A folder that cannot be read counts as empty.
bool IsDirectoryEmpty(const std::filesystem::path& dir);

}  // namespace stashly
