#include "config/trusted_proxies.h"

#include <cstdlib>
#include <string>

#include "utils/decimal.h"
#include "utils/text.h"

namespace stashly {
namespace {

std::array<uint8_t, 16> MappedBytes(const boost::asio::ip::address& address) {
  if (address.is_v6()) return address.to_v6().to_bytes();
  const auto v4 = address.to_v4().to_bytes();
  std::array<uint8_t, 16> bytes{};
  bytes[10] = 0xff;
  bytes[11] = 0xff;
  for (size_t i = 0; i < 4; ++i) bytes[12 + i] = v4[i];
  return bytes;
}

bool PrefixMatches(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int prefix) {
  for (int i = 0; i < 16 && prefix > 0; ++i, prefix -= 8) {
    const int bits = prefix < 8 ? prefix : 8;
    const uint8_t mask = static_cast<uint8_t>(0xff00 >> bits);
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

}  // namespace

TrustedProxies::TrustedProxies() {
  networks_.push_back({MappedBytes(boost::asio::ip::make_address_v4("127.0.0.0")), 96 + 8});
  networks_.push_back({MappedBytes(boost::asio::ip::address_v6::loopback()), 128});
}

Result<TrustedProxies> TrustedProxies::Parse(std::string_view list) {
  TrustedProxies proxies;
  proxies.networks_.clear();
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view entry = TrimBlanks(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;

    const size_t slash = entry.find('/');
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string(entry.substr(0, slash)), ec);
    const int width = !ec && address.is_v4() ? 32 : 128;
    int prefix = width;
    if (!ec && slash != std::string_view::npos) {
      const std::string_view bits = entry.substr(slash + 1);
      const std::optional<int64_t> read = ParseDecimal(bits, Sign::kNone);
      if (!read || *read > width) {
        ec = boost::asio::error::invalid_argument;
      } else {
        prefix = static_cast<int>(*read);
      }
    }
    if (ec) return Error{"STASHLY_TRUSTED_PROXIES 中的条目无效: " + std::string(entry)};
    proxies.networks_.push_back({MappedBytes(address), prefix + (128 - width)});
  }
  return proxies;
}

Result<TrustedProxies> TrustedProxies::FromEnvironment() {
  const char* list = std::getenv("STASHLY_TRUSTED_PROXIES");
  if (list == nullptr) return TrustedProxies();
  return Parse(list);
}

bool TrustedProxies::Contains(const boost::asio::ip::address& peer) const {
  if (peer.is_unspecified()) return false;
  const std::array<uint8_t, 16> bytes = MappedBytes(peer);
  for (const Network& network : networks_) {
    if (PrefixMatches(bytes, network.bytes, network.prefix)) return true;
  }
  return false;
}

}  // namespace stashly
