#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

namespace stashly {

// Counts open connections, in all and per client address, and admits a new one only below both
// caps. IPv6 addresses count per /64 (one subscriber's network), IPv4 ones per address. Peers for
// which `shared_peer` holds (trusted proxies, whose connections carry many clients) count toward
// the total only. Thread-safe.
class ConnectionTable {
 public:
  enum class Admission { kAdmitted, kTooManyFromAddress, kTooMany };

  ConnectionTable(size_t max_total, size_t max_per_address,
                  std::function<bool(const boost::asio::ip::address&)> shared_peer = {})
      : max_total_(max_total), max_per_address_(max_per_address), shared_peer_(std::move(shared_peer)) {}

  // Admits a connection from `peer`; an admitted one must be Released exactly once.
  Admission Admit(const boost::asio::ip::address& peer);
  void Release(const boost::asio::ip::address& peer);

  size_t total() const;

  // The key an address counts under: the address itself, or an IPv6 address's /64 network.
  static std::string AddressKey(const boost::asio::ip::address& peer);

 private:
  bool perAddress(const boost::asio::ip::address& peer) const;

  const size_t max_total_;
  const size_t max_per_address_;
  const std::function<bool(const boost::asio::ip::address&)> shared_peer_;
  mutable std::mutex mu_;
  size_t total_ = 0;                                // guarded by mu_
  std::unordered_map<std::string, size_t> per_address_;  // guarded by mu_
};

}  // namespace stashly
