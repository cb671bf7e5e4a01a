#include "utils/file_util.h"

#include <system_error>

namespace stashly {

bool IsDirectoryEmpty(const std::filesystem::path& dir) {
  std::error_code error;
  const std::filesystem::directory_iterator it(dir, error);
  if (error) return true;
  return it == std::filesystem::directory_iterator();
}

}  // namespace stashly
