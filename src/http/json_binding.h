#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/fwd.hpp>

#include "utils/result.h"

namespace stashly {

// One named member of a JSON request body and the variable that receives it. The target must
// outlive the BindJson call.
struct JsonMember {
  using Target =
      std::variant<std::string*, int64_t*, uint64_t*, int*, bool*, double*, boost::json::value*>;

  JsonMember(std::string_view member_name, Target member_target)
      : name(member_name), target(member_target) {}

  std::string_view name;
  Target target;
};

// Reads `body`, which must be exactly one JSON object (surrounding white space allowed), into
// the named members. Members the list does not name are ignored; a member that is missing or
// null leaves its target untouched, so callers start from zero or the empty text. A present
// member must have the target's type:
//   - std::string: a JSON string;
//   - int64_t, uint64_t, int: a JSON integer (no fraction, no exponent) within the target's
//     range, so 1.0, 1e2, "1" and true are all refused, and uint64_t refuses negatives;
//   - bool: true or false;
//   - double: any finite JSON number;
//   - boost::json::value: any value, copied as parsed.
// Returns an Error describing the first problem (an empty body, `null`, an array, trailing
// text, a member of the wrong type) and then writes no target at all. Thread-safe.
Result<void> BindJson(std::string_view body, std::initializer_list<JsonMember> members);

}  // namespace stashly
