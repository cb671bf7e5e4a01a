#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "utils/result.h"

namespace stashly {

// The peers whose X-Real-IP and X-Forwarded-For headers are believed: a deployment setting.
// Immutable after start-up, so it is safe to share between threads.
class TrustedProxies {
 public:
  // Loopback only: 127.0.0.0/8 and ::1.
  TrustedProxies();

  // Parses a comma-separated list of IPv4 or IPv6 addresses and CIDR networks ("10.0.0.0/8",
  // "fd00::/8"); white space around entries and empty entries are ignored, so an empty list
  // trusts nobody. The error names the first entry that is neither.
  static Result<TrustedProxies> Parse(std::string_view list);
  // STASHLY_TRUSTED_PROXIES when it is set (even to the empty text), else loopback.
  static Result<TrustedProxies> FromEnvironment();

  bool Contains(const boost::asio::ip::address& peer) const;

 private:
  struct Network {
    std::array<uint8_t, 16> bytes;  // IPv4 as IPv4-mapped IPv6
    int prefix;                     // bits of `bytes` that must match
  };

  std::vector<Network> networks_;
};

}  // namespace stashly
