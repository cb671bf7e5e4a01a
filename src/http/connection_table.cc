/*
 * Counts connections in a total and a map keyed by address, both changed under one mutex, so a
 * check against a cap and its increment cannot be split by another thread. Release works out the
 * key again from the peer, so it needs the address given to Admit and the same answer from
 * shared_peer_. Both ask it before locking.
 */
#include "http/connection_table.h"

namespace stashly {

std::string ConnectionTable::AddressKey(const boost::asio::ip::address& peer) {
  if (peer.is_v4()) return peer.to_string();
  const boost::asio::ip::address_v6 v6 = peer.to_v6();
  if (v6.is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  }
  boost::asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  // Zeroing bytes 8 to 15 turns 2001:db8:1:2:aaaa::1 into 2001:db8:1:2::.
  for (size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

bool ConnectionTable::perAddress(const boost::asio::ip::address& peer) const {
  return !(shared_peer_ && shared_peer_(peer));
}

ConnectionTable::Admission ConnectionTable::Admit(const boost::asio::ip::address& peer) {
  const bool counted = perAddress(peer);
  const std::string key = counted ? AddressKey(peer) : std::string();
  std::lock_guard lock(mu_);
  if (total_ >= max_total_) return Admission::kTooMany;
  if (counted) {
    size_t& open = per_address_[key];
    if (open >= max_per_address_) {
      // With a cap of 0, operator[] has just inserted this entry; erasing it keeps refused peers
      // out of the map.
      if (open == 0) per_address_.erase(key);
      return Admission::kTooManyFromAddress;
    }
    ++open;
  }
  ++total_;
  return Admission::kAdmitted;
}

void ConnectionTable::Release(const boost::asio::ip::address& peer) {
  const bool counted = perAddress(peer);
  const std::string key = counted ? AddressKey(peer) : std::string();
  std::lock_guard lock(mu_);
  --total_;
  if (!counted) return;
  const auto it = per_address_.find(key);
  if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
}

size_t ConnectionTable::total() const {
  std::lock_guard lock(mu_);
  return total_;
}

}  // namespace stashly
