/*
 * Turns the block counts of statvfs into bytes and compares them with the reserve plus the
 * incoming size.
 */
#include "utils/disk_reserve.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <sys/statvfs.h>

namespace stashly {

std::optional<uint64_t> DiskReserve::FreeBytes() const {
  struct statvfs stats {};
  if (::statvfs(dir_.c_str(), &stats) != 0) return std::nullopt;
  uint64_t available = 0;
  // A fragment size of 0 counts as 1, and a product beyond 64 bits saturates instead of wrapping
  // round to a small number.
  if (__builtin_mul_overflow(stats.f_bavail, std::max<uint64_t>(stats.f_frsize, 1), &available)) {
    available = std::numeric_limits<uint64_t>::max();
  }
  return available;
}

bool DiskReserve::HasRoomFor(int64_t incoming) const {
  const std::optional<uint64_t> free = FreeBytes();
  if (!free) return true;
  const uint64_t available = *free;
  // Two values of at most 2^63 - 1 cannot overflow an unsigned 64-bit sum.
  const uint64_t needed = static_cast<uint64_t>(std::max<int64_t>(reserve_, 0)) +
                          static_cast<uint64_t>(std::max<int64_t>(incoming, 0));
  // Equality passes: with 100 bytes free, a reserve of 60 admits 40 more.
  return available >= needed;
}

}  // namespace stashly
