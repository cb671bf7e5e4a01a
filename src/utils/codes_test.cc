/*
 * Tests the random codes by their format and spread, and the digests by known values. Since the
 * draws are truly random, the statistical checks use samples large enough and margins wide enough
 * that a correct generator practically never fails them.
 */
#include "utils/codes.h"

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace stashly {
namespace {

TEST(CodesTest, NumericCodesCoverTheWholeRangeAndNoMore) {
  std::set<int64_t> seen;
  for (int i = 0; i < 20000; ++i) {
    const int64_t code = GetRandomNum();
    ASSERT_GE(code, 10000);
    ASSERT_LE(code, 99999);
    ASSERT_EQ(std::to_string(code).size(), 5u);
    seen.insert(code / 10000);  // the leading digit
  }
  EXPECT_EQ(seen, (std::set<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(CodesTest, AlphanumericCodesUseOnlyTheAlphabet) {
  std::set<char> seen;
  for (int i = 0; i < 5000; ++i) {
    const std::string code = GetRandomString();
    ASSERT_EQ(code.size(), 5u);
    for (const char c : code) {
      ASSERT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) << code;
      seen.insert(c);
    }
  }
  // The 25000 characters drawn give each of the 36 about 694 chances to appear, so a missing one
  // points to a fault in the drawing.
  EXPECT_EQ(seen.size(), 36u);
}

TEST(CodesTest, UuidIsVersionFourWithoutHyphens) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = UUID();
    ASSERT_EQ(id.size(), 32u);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    // Each byte makes two digits, so index 12 is the high digit of byte 6 and index 16 that of
    // byte 8.
    EXPECT_EQ(id[12], '4');
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(CodesTest, Sha256HexDigests) {
  EXPECT_EQ(SHA256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256String("报告"), SHA256(std::string("\xE6\x8A\xA5\xE5\x91\x8A")));
  EXPECT_EQ(SHA256(std::string("a\0b", 3)).size(), 64u);
  // Differing digests show that the bytes from the NUL onwards are hashed too.
  EXPECT_NE(SHA256(std::string("a\0b", 3)), SHA256("a"));
}

TEST(CodesTest, RandomBelowIsUniformEnough) {
  // Three buckets with a bound that does not divide 2^64: every value appears, none dominates.
  int counts[3] = {};
  for (int i = 0; i < 30000; ++i) ++counts[RandomBelow(3)];
  for (const int count : counts) {
    // About 10000 are expected per bucket with a standard deviation near 82, so the margin is some
    // twelve deviations.
    EXPECT_GT(count, 9000);
    EXPECT_LT(count, 11000);
  }
}

TEST(CodesTest, RandomTextIsUniformOverAnyAlphabet) {
  // 200 characters: taking bytes modulo 200 without throwing any away would draw the first 56
  // twice as often as the rest.
  std::string alphabet;
  for (int i = 0; i < 200; ++i) alphabet.push_back(static_cast<char>(i));
  const std::string text = RandomText(400000, alphabet);
  ASSERT_EQ(text.size(), 400000u);
  std::vector<int> counts(200);
  for (const char c : text) ++counts[static_cast<unsigned char>(c)];
  int64_t low = 0;
  int64_t high = 0;
  for (int i = 0; i < 200; ++i) (i < 56 ? low : high) += counts[i];
  // Both averages should be near 2000. Plain modulo would give about 3125 for the first 56
  // characters and 1563 for the others, far beyond the tolerance of 60.
  EXPECT_NEAR(static_cast<double>(low) / 56, static_cast<double>(high) / 144, 60.0);  // of 2000
  EXPECT_EQ(RandomText(0, "ab"), "");
  EXPECT_EQ(RandomText(7, "x"), "xxxxxxx");
  EXPECT_THROW(RandomText(1, ""), std::invalid_argument);
}

}  // namespace
}  // namespace stashly
