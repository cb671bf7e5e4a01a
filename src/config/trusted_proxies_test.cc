#include "config/trusted_proxies.h"

#include <gtest/gtest.h>

namespace stashly {
namespace {

bool Trusts(const TrustedProxies& proxies, const char* peer) {
  return proxies.Contains(boost::asio::ip::make_address(peer));
}

TEST(TrustedProxiesTest, DefaultTrustsLoopbackOnly) {
  const TrustedProxies proxies;
  EXPECT_TRUE(Trusts(proxies, "127.0.0.1"));
  EXPECT_TRUE(Trusts(proxies, "127.255.0.9"));
  EXPECT_TRUE(Trusts(proxies, "::1"));
  EXPECT_FALSE(Trusts(proxies, "128.0.0.1"));
  EXPECT_FALSE(Trusts(proxies, "10.0.0.1"));
  EXPECT_FALSE(Trusts(proxies, "::2"));
  EXPECT_FALSE(proxies.Contains(boost::asio::ip::address()));
}

TEST(TrustedProxiesTest, ParsesAddressesAndNetworks) {
  struct Case {
    const char* list;
    const char* peer;
    bool trusted;
  };
  const Case cases[] = {
      {"", "127.0.0.1", false},
      {" , ", "127.0.0.1", false},
      {"10.0.0.0/8", "10.200.3.4", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.7", "192.168.1.7", true},
      {"192.168.1.7", "192.168.1.8", false},
      {"192.168.1.7/31", "192.168.1.6", true},
      {"10.0.0.1/8", "10.9.9.9", true},  // host bits in the network are ignored
      {"0.0.0.0/0", "203.0.113.7", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"fd00::/8", "fd12::1", true},
      {"fd00::/8", "fe80::1", false},
      {"2001:db8::5", "2001:db8::5", true},
      {" 10.0.0.1 ,2001:db8::/32 ", "2001:db8:1::1", true},
      {"::/0", "::1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.peer);
    const Result<TrustedProxies> proxies = TrustedProxies::Parse(c.list);
    ASSERT_TRUE(proxies.has_value());
    EXPECT_EQ(Trusts(*proxies, c.peer), c.trusted);
  }
}

TEST(TrustedProxiesTest, RefusesInvalidEntries) {
  for (const char* list : {"localhost", "10.0.0.0/33", "::1/129", "10.0.0.0/", "10.0.0.0/x",
                           "10.0.0.1,nope", "300.1.1.1", "10.0.0.0/-1"}) {
    SCOPED_TRACE(list);
    const Result<TrustedProxies> proxies = TrustedProxies::Parse(list);
    ASSERT_FALSE(proxies.has_value());
    EXPECT_NE(proxies.error().message.find("STASHLY_TRUSTED_PROXIES"), std::string::npos);
  }
}

}  // namespace
}  // namespace stashly
