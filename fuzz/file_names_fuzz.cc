// File names as clients send them, made safe for storing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/file_names.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);

  const std::string safe = stashly::SanitizeFilename(name);
  // Holds for empty input too, so a name with nothing usable in it must still give a storable one.
  FUZZ_CHECK(!safe.empty() && safe.size() <= 255);
  FUZZ_CHECK(safe != "." && safe != "..");
  FUZZ_CHECK(safe.find_first_of("\\/:*?\"<>| ") == std::string::npos);
  FUZZ_CHECK(safe.find("__") == std::string::npos);
  // A second pass may shorten the name but not lengthen it; equality isn't demanded.
  FUZZ_CHECK(stashly::SanitizeFilename(safe).size() <= safe.size());

  const std::string extension = stashly::GetFileExtension(name);
  const std::string prefix = stashly::GetFilePrefix(name);
  FUZZ_CHECK(prefix + extension == name);
  FUZZ_CHECK(extension.empty() || extension.front() == '.');
  // A dot in a directory part must not count: "a.b/c" can't yield ".b/c".
  FUZZ_CHECK(extension.find_first_of("/\\") == std::string::npos);

  if (stashly::IsPlainName(name)) {
    // The explicit length of 3 keeps the NUL in the set; without it the literal would end before
    // it.
    FUZZ_CHECK(name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos);
  }
  return 0;
}
