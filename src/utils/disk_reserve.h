#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

namespace stashly {

// Free space kept on the file system of the data folder unless configured otherwise (1 GiB).
inline constexpr int64_t kDefaultMinFreeDisk = int64_t{1} << 30;

// Keeps a reserve of free space on one file system, so that uploads never fill the disk that
// also holds the database. Asks the file system afresh at every check. Thread-safe.
class DiskReserve {
 public:
  // `dir` is any path on the file system to watch; `reserve` the bytes to keep free (0 or less
  // keeps none).
  DiskReserve(std::filesystem::path dir, int64_t reserve)
      : dir_(std::move(dir)), reserve_(reserve) {}

  // Whether `incoming` more bytes (0 or less: none) still leave the reserve free, counting only
  // the space that unprivileged processes may use. True when the file system cannot be asked:
  // a failed query must not shut every upload out.
  bool HasRoomFor(int64_t incoming) const;

  // The bytes unprivileged processes may still write there; nullopt when the file system cannot
  // be asked.
  std::optional<uint64_t> FreeBytes() const;

  int64_t reserve() const { return reserve_; }

 private:
  const std::filesystem::path dir_;
  const int64_t reserve_;
};

}  // namespace stashly
