/*
 * Checks the key an address counts under and then both caps, using documentation addresses and one
 * peer marked as shared.
 */
#include "http/connection_table.h"

#include <gtest/gtest.h>

namespace stashly {
namespace {

using boost::asio::ip::make_address;

TEST(ConnectionTableTest, KeysIpv6ByItsSlash64) {
  const std::pair<const char*, const char*> cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
  };
  for (const auto& [address, key] : cases) {
    SCOPED_TRACE(address);
    EXPECT_EQ(ConnectionTable::AddressKey(make_address(address)), key);
  }
}

TEST(ConnectionTableTest, CapsPerAddressAndInTotal) {
  ConnectionTable table(4, 2, [](const auto& peer) { return peer == make_address("10.0.0.1"); });
  using A = ConnectionTable::Admission;
  const auto a = make_address("2001:db8::1");
  const auto a_neighbour = make_address("2001:db8::2");  // the same /64
  const auto proxy = make_address("10.0.0.1");
  EXPECT_EQ(table.Admit(a), A::kAdmitted);
  EXPECT_EQ(table.Admit(a_neighbour), A::kAdmitted);
  EXPECT_EQ(table.Admit(a), A::kTooManyFromAddress);
  // The refusal above added nothing, so these two take the total from 2 to 4 and the new address
  // below meets the total cap.
  EXPECT_EQ(table.Admit(proxy), A::kAdmitted);
  EXPECT_EQ(table.Admit(proxy), A::kAdmitted);
  EXPECT_EQ(table.Admit(make_address("192.0.2.1")), A::kTooMany);
  table.Release(a);
  EXPECT_EQ(table.total(), 3u);
  // Releasing one address lowered the count its neighbour shares from 2 to 1, so there is room
  // again.
  EXPECT_EQ(table.Admit(a_neighbour), A::kAdmitted);
}

}  // namespace
}  // namespace stashly
