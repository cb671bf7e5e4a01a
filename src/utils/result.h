#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace stashly {

// What kind of failure an Error is. The handlers choose the HTTP status from it in one place
// (handlers/error_reply.h); other callers use it to tell failures apart, never the message.
enum class ErrorKind {
  kInvalidInput,     // the input is malformed or out of range (the default)
  kUnauthorized,     // the request carries no valid credentials
  kRefused,          // understood, but not allowed: a limit, a setting or the state forbids it
  kNotFound,         // what was asked for does not exist
  kConflict,         // it collides with what exists (no free retrieval code is left, say)
  kTooLarge,         // the input is longer than the caller allows
  kTooManyRequests,  // the client's address is over a request limit
  kInternal,         // a fault of this server: a part it holds cannot be read
  kUnavailable,      // the database or the disk cannot do its part now; worth retrying
};

// The failure half of a Result: `message` is the text the user sees.
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kInvalidInput;
};

// A value or an Error, spelled like std::expected so that moving to C++23 only changes an alias.
// Result<void> carries no value.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const Error& error() const { return std::get<1>(state_); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT: implicit

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool ok_ = true;
};

}  // namespace stashly
