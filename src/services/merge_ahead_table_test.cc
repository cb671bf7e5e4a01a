#include "services/merge_ahead_table.h"

#include <gtest/gtest.h>

namespace stashly {
namespace {

MergeAhead At(int64_t next_index) {
  MergeAhead ahead;
  ahead.next_index = next_index;
  return ahead;
}

TEST(MergeAheadTableTest, TakingRemovesAndAFullTableDropsTheOldest) {
  MergeAheadTable table(2);
  table.Put("a", At(1));
  table.Put("b", At(2));
  table.Put("a", At(3));  // replaces, and makes "a" the newest
  EXPECT_EQ(table.size(), 2u);
  table.Put("c", At(4));  // the table is full: "b" goes
  EXPECT_FALSE(table.Take("b").has_value());
  const std::optional<MergeAhead> a = table.Take("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->next_index, 3);
  EXPECT_FALSE(table.Take("a").has_value());
  table.Forget("c");
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
}  // namespace stashly
