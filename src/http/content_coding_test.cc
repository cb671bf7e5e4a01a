/*
 * Runs a table of headers through PreferredCoding, covering plain names, weights, the wildcard and
 * malformed elements.
 */
#include "http/content_coding.h"

#include <gtest/gtest.h>

namespace stashly {
namespace {

TEST(ContentCodingTest, PreferredCoding) {
  constexpr auto kBr = ContentCoding::kBrotli;
  constexpr auto kGz = ContentCoding::kGzip;
  const struct {
    const char* header;
    // nullopt stands for an answer without compression.
    std::optional<ContentCoding> coding;
  } cases[] = {
      {"", std::nullopt},
      {"identity", std::nullopt},
      {"gzip, deflate, br, zstd", kBr},  // what browsers send
      {"gzip, deflate", kGz},
      {"GZIP", kGz},
      {"x-gzip", kGz},
      {"br;q=0.5, gzip", kGz},  // the higher weight wins
      {"br;q=0.8, gzip;q=0.8", kBr},
      {"br;q=0, gzip;q=0", std::nullopt},
      {"br; q=0 , gzip ;Q=0.1", kGz},
      {"*", kBr},
      {"*;q=0", std::nullopt},
      {"*;q=0, gzip", kGz},
      {"br;q=0, *", kGz},
      {"br;q=nonsense, gzip;q=2", std::nullopt},  // unreadable weights accept nothing
      {"brotli, gzipped", std::nullopt},
      {",,, ;q=1", std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the header in a failure message, since the rows share one assertion. For "*;q=0, gzip"
    // the wildcard rules out Brotli while gzip keeps its own 1000.
    SCOPED_TRACE(c.header);
    EXPECT_EQ(PreferredCoding(c.header), c.coding);
  }
}

}  // namespace
}  // namespace stashly
