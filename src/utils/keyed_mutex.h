#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace stashly {

// One mutual-exclusion lock per key, such as an upload id. An entry exists only while a holder
// or a waiter uses it, so the table stays as small as the number of keys in use. Thread-safe.
class KeyedMutex {
 public:
  // Holds the lock of one key from construction to destruction.
  class Guard {
   public:
    Guard(KeyedMutex& owner, std::string key) : owner_(owner), key_(std::move(key)) {
      owner_.lock(key_);
    }
    ~Guard() { owner_.unlock(key_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    KeyedMutex& owner_;
    const std::string key_;
  };

  // Blocks until the lock of `key` is free, then holds it until the guard goes away.
  [[nodiscard]] Guard Lock(std::string_view key) { return Guard(*this, std::string(key)); }

  // How many keys have an entry; for tests.
  size_t size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    bool held = false;
    int users = 0;  // the holder and the waiters
  };

  void lock(const std::string& key) {
    std::unique_lock lock(mu_);
    Entry& entry = entries_[key];
    ++entry.users;
    freed_.wait(lock, [&entry] { return !entry.held; });
    entry.held = true;
  }

  void unlock(const std::string& key) {
    {
      std::lock_guard lock(mu_);
      const auto it = entries_.find(key);
      it->second.held = false;
      if (--it->second.users == 0) entries_.erase(it);
    }
    freed_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::map<std::string, Entry> entries_;  // guarded by mu_; std::map keeps references stable
};

}  // namespace stashly
