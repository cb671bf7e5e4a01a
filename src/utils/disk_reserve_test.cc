#include "utils/disk_reserve.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>
#include <sys/statvfs.h>

namespace stashly {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kGiB = int64_t{1} << 30;

// The space the test's own file system offers now; the cases stay far from it on either side,
// so other processes writing meanwhile do not change the answers.
int64_t AvailableBytes() {
  struct statvfs stats {};
  if (::statvfs(".", &stats) != 0) return -1;
  return static_cast<int64_t>(stats.f_bavail * stats.f_frsize);
}

TEST(DiskReserveTest, RefusesWhatWouldEatIntoTheReserve) {
  const int64_t available = AvailableBytes();
  ASSERT_GT(available, 64 << 20) << "the test needs some free space";
  struct Case {
    const char* name;
    int64_t reserve;
    int64_t incoming;
    bool room;
  };
  const Case cases[] = {
      {"NoReserveNothingIncoming", 0, 0, true},
      {"NegativeMeansNone", -5, -5, true},
      {"SmallReserveSmallUpload", 1 << 20, 1 << 20, true},
      {"ReserveAboveTheFreeSpace", available * 2, 0, false},
      {"UploadAboveTheFreeSpace", 0, available * 2, false},
      {"TogetherAboveTheFreeSpace", available / 2 + kGiB, available / 2 + kGiB, false},
      {"HugeValuesDoNotOverflow", kMax, kMax, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DiskReserve(".", c.reserve).HasRoomFor(c.incoming), c.room);
  }
}

TEST(DiskReserveTest, AFolderThatCannotBeAskedRefusesNothing) {
  EXPECT_TRUE(DiskReserve("/nonexistent/stashly/folder", kMax).HasRoomFor(kMax));
}

}  // namespace
}  // namespace stashly
