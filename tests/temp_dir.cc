/*
 * Creates a uniquely named directory and later deletes it, ignoring removal errors because a
 * destructor must not throw.
 */
#include "temp_dir.h"

#include <stdexcept>
#include <string>
#include <system_error>

#include <stdlib.h>

namespace stashly::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "stashly-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // mkdtemp has written the final name into pattern.
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace stashly::testing
