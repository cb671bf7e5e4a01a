/*
 * Builds a share's file path and decides its expiry.
 */
#include "models/file_codes.h"

#include <chrono>

namespace stashly {

std::string FileCodes::FullFilePath() const { return FilePath + "/" + UUIDFileName; }

bool FileCodes::IsExpired(Instant now) const {
  if (!ExpiredAt) return false;
  // While retrievals remain, a date already past does not expire the share.
  if (ExpiredCount >= 0) return ExpiredCount == 0;
  return now > ExpiredAt->instant;
}

bool FileCodes::IsExpired() const {
  return IsExpired(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

}  // namespace stashly
