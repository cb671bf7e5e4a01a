#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace stashly {

// Refuses a client address that has made too many of some kind of request. Handlers reserve a
// slot before the work and count the event only when the request turns out to be one the
// limiter counts; see IpRateLimiter for the rules every implementation follows (the limit, the
// cool-down from the last counted event, no time window below the limit, addresses keyed by
// LimiterKey, slots held by requests in flight).
class RequestLimiter {
 public:
  virtual ~RequestLimiter() = default;

  // A slot held by one request that passed Reserve. Commit counts the request's event; a
  // reservation destroyed without Commit gives its slot back and counts nothing. Movable; it
  // must not outlive its limiter.
  class Reservation {
   public:
    Reservation(Reservation&& other) noexcept
        : limiter_(std::exchange(other.limiter_, nullptr)),
          key_(std::move(other.key_)),
          stamp_(other.stamp_) {}
    Reservation& operator=(Reservation&&) = delete;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() {
      if (limiter_ != nullptr) limiter_->finish(key_, stamp_, /*count=*/false);
    }

    // Counts an event for the address now and frees the slot. Once only.
    void Commit() {
      if (limiter_ == nullptr) return;
      std::exchange(limiter_, nullptr)->finish(key_, stamp_, /*count=*/true);
    }

   private:
    friend class RequestLimiter;
    Reservation(RequestLimiter* limiter, std::string key, int64_t stamp)
        : limiter_(limiter), key_(std::move(key)), stamp_(stamp) {}

    RequestLimiter* limiter_;  // null once committed or moved from
    std::string key_;
    int64_t stamp_;  // the limiter's own note about the slot
  };

  // Checks the address and takes a slot for it in one step: nullopt when it is refused.
  virtual std::optional<Reservation> Reserve(std::string_view ip) = 0;

 protected:
  RequestLimiter() = default;
  RequestLimiter(const RequestLimiter&) = delete;
  RequestLimiter& operator=(const RequestLimiter&) = delete;

  // A reservation of `key` that will call finish with `stamp` when it ends.
  Reservation reservation(std::string key, int64_t stamp = 0) {
    return Reservation(this, std::move(key), stamp);
  }

  // Ends a reservation of `key` made with `stamp`, counting an event when `count`. Must not
  // throw: it runs in destructors.
  virtual void finish(const std::string& key, int64_t stamp, bool count) noexcept = 0;
};

}  // namespace stashly
