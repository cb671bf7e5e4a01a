#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "services/storage_service.h"

namespace stashly {

// The merges that run ahead of their uploads' completion, by upload id, in this process's
// memory: one table shared by every ChunkService. A merge is taken out while it advances and
// put back after, both under the upload's lock. The table holds at most `capacity` merges, since
// uploads may be opened and never completed; when it is full, the merge put back longest ago
// goes, and its upload is merged in full at its completion. Thread-safe.
class MergeAheadTable {
 public:
  static constexpr size_t kDefaultCapacity = 1024;

  explicit MergeAheadTable(size_t capacity = kDefaultCapacity);

  // Removes and answers the merge of `upload_id`; none when there is none.
  std::optional<MergeAhead> Take(std::string_view upload_id);
  // Keeps `ahead` as the merge of `upload_id`, in place of any other.
  void Put(std::string_view upload_id, MergeAhead ahead);
  // Drops the merge of `upload_id`, if any.
  void Forget(std::string_view upload_id);

  size_t size() const;

 private:
  struct Entry {
    MergeAhead ahead;
    uint64_t put_at = 0;  // the value of puts_ when it was put
  };

  const size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
  uint64_t puts_ = 0;                               // guarded by mu_
};

}  // namespace stashly
