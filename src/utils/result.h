#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace stashly {

// What kind of failure an Error is, for the callers that answer kinds differently.
enum class ErrorKind {
  kOther,
  kTooLarge,  // the input was longer than the caller allows
  kNotFound,  // what was asked for does not exist
  kInternal,  // the service could not do its part (the database or the disk failed)
};

// The failure half of a Result: `message` is the text the user sees.
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kOther;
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
