/*
 * Checks when a share counts as expired, first against a fixed instant and then against the real
 * clock, and how its directory and file name become one path.
 */
#include "models/file_codes.h"

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

namespace stashly {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;

const Instant kNow = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + hours{9};

struct ExpiryCase {
  const char* name;
  std::optional<Instant> expired_at;
  int64_t expired_count;
  bool expired;
};

TEST(FileCodesTest, IsExpired) {
  // Without an expiry time even a count of 0 is not expired. With one, 0 is expired at once, a
  // positive count outlasts the time, and -1 leaves it to the time, which must be strictly past.
  const ExpiryCase cases[] = {
      {"NoExpiryCountZero", std::nullopt, 0, false},
      {"NoExpiryNotCounted", std::nullopt, -1, false},
      {"CountUsedUpBeforeExpiry", kNow + hours{24}, 0, true},
      {"CountLeftAfterExpiry", kNow - hours{1}, 2, false},
      {"NotCountedAtExpiry", kNow, -1, false},
      {"NotCountedOneInstantAfterExpiry", kNow - nanoseconds{1}, -1, true},
      {"NotCountedBeforeExpiry", kNow + nanoseconds{1}, -1, false},
  };
  for (const ExpiryCase& c : cases) {
    SCOPED_TRACE(c.name);
    FileCodes share;
    if (c.expired_at) share.ExpiredAt = ZonedTime{*c.expired_at, 8 * 3600};
    share.ExpiredCount = c.expired_count;
    EXPECT_EQ(share.IsExpired(kNow), c.expired);
  }
}

TEST(FileCodesTest, IsExpiredUsesTheClock) {
  FileCodes share{.ExpiredAt = NowLocal(), .ExpiredCount = -1};
  // A margin of an hour on both sides keeps a slow run from mattering: -1 + 2 puts the second
  // check one hour ahead.
  share.ExpiredAt->instant -= hours{1};
  EXPECT_TRUE(share.IsExpired());
  share.ExpiredAt->instant += hours{2};
  EXPECT_FALSE(share.IsExpired());
}

TEST(FileCodesTest, FullFilePathJoinsDirectoryAndName) {
  const FileCodes file{.UUIDFileName = "report.pdf", .FilePath = "share/data/2024/05/01/0a1b"};
  EXPECT_EQ(file.FullFilePath(), "share/data/2024/05/01/0a1b/report.pdf");
  EXPECT_EQ(FileCodes{}.FullFilePath(), "/");
}

}  // namespace
}  // namespace stashly
