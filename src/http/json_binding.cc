/*
 * Binds the members of a JSON object to typed variables in two passes. BindJson parses the body
 * and runs check on each listed member that is present and not null, collecting assignments;
 * assign then writes the targets once all checks have passed. Both passes visit the target variant
 * and pick a branch by pointer type, so a new target type needs handling in each.
 */
#include "http/json_binding.h"

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace stashly {
namespace {

Error memberError(std::string_view name, std::string_view problem) {
  std::string message = "json: member \"";
  message += name;
  message += "\" ";
  message += problem;
  return Error{std::move(message)};
}

// The value must already be known to be a number. Integers beyond 2^53 may be rounded to the
// nearest double.
double asDouble(const boost::json::value& value) {
  if (value.is_int64()) return static_cast<double>(value.get_int64());
  if (value.is_uint64()) return static_cast<double>(value.get_uint64());
  return value.get_double();
}

// Boost.JSON stores an integer as int64 if it fits, else as uint64 if it fits that, else as a
// double. Hence both integer kinds are tried whatever the target type.
template <typename Integer>
Result<Integer> readInteger(std::string_view name, const boost::json::value& value) {
  if (value.is_int64()) {
    const int64_t number = value.get_int64();
    if constexpr (std::is_signed_v<Integer>) {
      if (number >= std::numeric_limits<Integer>::min() &&
          number <= std::numeric_limits<Integer>::max()) {
        return static_cast<Integer>(number);
      }
    } else {
      // The one unsigned target is uint64_t, which holds every non-negative int64_t, so no upper
      // bound is compared.
      if (number >= 0) return static_cast<Integer>(number);
    }
    return memberError(name, "is out of range");
  }
  if (value.is_uint64()) {
    const uint64_t number = value.get_uint64();
    // Parsed numbers of this kind lie above the int64 maximum, so 9223372036854775808 is refused
    // for int64_t and int but fits uint64_t.
    if (number <= static_cast<uint64_t>(std::numeric_limits<Integer>::max())) {
      return static_cast<Integer>(number);
    }
    return memberError(name, "is out of range");
  }
  // Doubles end here too, which is why 1.0 and 1e2 are refused, as is an integer too large for
  // uint64.
  return memberError(name, "is not an integer");
}

// A member that passed its check. Targets are written only once every member has passed.
struct Assignment {
  JsonMember::Target target;
  // Points into the parsed document, which must outlive the assignment; BindJson keeps both as
  // locals.
  const boost::json::value* value;
};

Result<void> check(std::string_view name, const JsonMember::Target& target,
                   const boost::json::value& value) {
  return std::visit(
      [&](auto* pointer) -> Result<void> {
        using T = std::remove_pointer_t<decltype(pointer)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (!value.is_string()) return memberError(name, "is not a string");
        } else if constexpr (std::is_same_v<T, bool>) {
          if (!value.is_bool()) return memberError(name, "is not a boolean");
        } else if constexpr (std::is_same_v<T, double>) {
          if (!value.is_number()) return memberError(name, "is not a number");
          // Boost.JSON reads 1e400 as infinity.
          if (!std::isfinite(asDouble(value))) return memberError(name, "is out of range");
        } else if constexpr (std::is_integral_v<T>) {
          // bool is an integral type as well, so its own branch has to come before this one.
          const Result<T> number = readInteger<T>(name, value);
          if (!number) return number.error();
        }
        // A boost::json::value target matches no branch above, so whatever was parsed is accepted.
        return {};
      },
      target);
}

// Call this only for a target and value that passed check: the typed getters and the dereferenced
// readInteger result depend on it. The empty name is harmless because it would appear only in an
// error.
void assign(const JsonMember::Target& target, const boost::json::value& value) {
  std::visit(
      [&](auto* pointer) {
        using T = std::remove_pointer_t<decltype(pointer)>;
        if constexpr (std::is_same_v<T, std::string>) {
          *pointer = value.get_string();
        } else if constexpr (std::is_same_v<T, bool>) {
          *pointer = value.get_bool();
        } else if constexpr (std::is_same_v<T, double>) {
          *pointer = asDouble(value);
        } else if constexpr (std::is_same_v<T, boost::json::value>) {
          *pointer = value;
        } else {
          *pointer = *readInteger<T>({}, value);
        }
      },
      target);
}

}  // namespace

Result<void> BindJson(std::string_view body, std::initializer_list<JsonMember> members) {
  boost::system::error_code ec;
  // This overload reports a syntax error through ec instead of throwing.
  const boost::json::value document = boost::json::parse(body, ec);
  if (ec) return Error{"json: cannot parse body: " + ec.message()};
  if (!document.is_object()) return Error{"json: body is not an object"};

  std::vector<Assignment> assignments;
  assignments.reserve(members.size());
  for (const JsonMember& member : members) {
    const boost::json::value* value = document.get_object().if_contains(member.name);
    // Null is skipped before check, which would otherwise refuse it for most target types.
    if (value == nullptr || value->is_null()) continue;
    const Result<void> checked = check(member.name, member.target, *value);
    // Returning from inside the first loop leaves the targets unwritten, even for members that
    // passed earlier.
    if (!checked) return checked.error();
    assignments.push_back({member.target, value});
  }
  for (const Assignment& assignment : assignments) assign(assignment.target, *assignment.value);
  return {};
}

}  // namespace stashly
