/*
 * Keeps unfinished merges by upload id under one mutex, up to a fixed number. Put stamps an entry
 * with a rising counter, which is how a full table finds the one to drop; Take moves an entry out,
 * so one caller at a time holds it.
 */
#include "services/merge_ahead_table.h"

#include <algorithm>
#include <utility>

namespace stashly {

// At least 1: with 0, Put would look for the oldest entry of an empty map and erase its end
// iterator.
MergeAheadTable::MergeAheadTable(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

std::optional<MergeAhead> MergeAheadTable::Take(std::string_view upload_id) {
  std::lock_guard lock(mu_);
  const auto found = entries_.find(std::string(upload_id));
  if (found == entries_.end()) return std::nullopt;
  std::optional<MergeAhead> taken(std::move(found->second.ahead));
  entries_.erase(found);
  return taken;
}

void MergeAheadTable::Put(std::string_view upload_id, MergeAhead ahead) {
  std::lock_guard lock(mu_);
  std::string key(upload_id);
  // Replacing a present key does not grow the table, so nothing is dropped for it.
  if (!entries_.contains(key) && entries_.size() >= capacity_) {
    // A full table is rare: a linear look for the oldest costs less than keeping an order.
    const auto oldest = std::min_element(entries_.begin(), entries_.end(), [](auto& a, auto& b) {
      return a.second.put_at < b.second.put_at;
    });
    entries_.erase(oldest);
  }
  entries_.insert_or_assign(std::move(key), Entry{.ahead = std::move(ahead), .put_at = ++puts_});
}

void MergeAheadTable::Forget(std::string_view upload_id) {
  std::lock_guard lock(mu_);
  entries_.erase(std::string(upload_id));
}

size_t MergeAheadTable::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace stashly
