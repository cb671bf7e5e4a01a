#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <stdlib.h>

// Helpers shared by the fuzz targets.
namespace stashly::fuzz {

// Stops the run with a message when a property that must hold for every input does not: the
// fuzzer reports that as a crash and keeps the input.
#define FUZZ_CHECK(condition)                                                         \
  do {                                                                                \
    if (!(condition)) {                                                               \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                   \
    }                                                                                 \
  } while (false)

// A private temporary directory for one fuzzing process, removed when the process exits.
class ScratchDir {
 public:
  ScratchDir() {
    std::error_code ec;
    std::string pattern = (std::filesystem::temp_directory_path(ec) / "stashly-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Whether nothing is left in the directory.
  bool Empty() const {
    std::error_code ec;
    return std::filesystem::is_empty(path_, ec) && !ec;
  }

 private:
  std::filesystem::path path_;
};

// Piece sizes for feeding a body in reads: 0 gives everything at once, any other `seed` gives
// sizes from 1 to `seed`, picked by a small deterministic generator.
class PieceSizes {
 public:
  explicit PieceSizes(unsigned char seed) : limit_(seed), state_(seed * 2654435761u + 1) {}

  size_t Next(size_t available) {
    if (limit_ == 0) return available;
    state_ = state_ * 1103515245u + 12345u;
    const size_t size = 1 + (state_ >> 16) % limit_;
    return size < available ? size : available;
  }

 private:
  unsigned limit_;
  unsigned state_;
};

}  // namespace stashly::fuzz
