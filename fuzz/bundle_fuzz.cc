// The theme-bundle archive reader over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "fuzz_check.h"
#include "themes/bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view archive(reinterpret_cast<const char*>(data), size);
  const auto bundle = stashly::ThemeBundle::Parse(archive);
  if (!bundle) return 0;
  const auto inside = [&](std::string_view part) {
    return part.empty() || (std::less_equal<>()(archive.data(), part.data()) &&
                            std::less_equal<>()(part.data() + part.size(), archive.data() + size));
  };
  for (const auto& entry : bundle->entries()) {
    FUZZ_CHECK(stashly::ValidBundlePath(entry.path));
    FUZZ_CHECK(inside(entry.path) && inside(entry.data));
    const auto read = bundle->ReadFile(entry.path);
    // With paths sent twice, the lookup may find the other entry of that path.
    if (read && !entry.directory) FUZZ_CHECK(inside(*read));
    // Paths a request may ask for, built from the entry's.
    for (const std::string_view probe : {entry.path.substr(0, entry.path.size() / 2),
                                         entry.path.substr(entry.path.find('/') + 1)}) {
      const auto other = bundle->ReadFile(probe);
      if (other) FUZZ_CHECK(inside(*other));
    }
  }
  return 0;
}
