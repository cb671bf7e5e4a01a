// JSON request bodies bound to the kinds of members the handlers read.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "fuzz_check.h"
#include "http/json_binding.h"

namespace {

// The hex escape ends after 01 because u is not a hex digit, so the text is one control byte
// followed by a plain word.
constexpr std::string_view kUntouched = "\x01untouched";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string name(kUntouched);
  std::string code(kUntouched);
  // Nonzero start values make a target that was reset to zero show up just as one that was
  // written.
  int64_t id = -7;
  int64_t chunk_size = -7;
  uint64_t expired_count = 7;
  int expire_value = -7;
  bool flag = false;
  double ratio = -0.5;
  boost::json::value any;

  // Binding all the members in one call covers the case where an early one fits and a later one
  // does not: if {"id":5,"enabled":"x"} is refused, id must still be -7.
  const auto bound = stashly::BindJson(body, {{"file_name", &name},
                                              {"code", &code},
                                              {"id", &id},
                                              {"chunk_size", &chunk_size},
                                              {"expired_count", &expired_count},
                                              {"expire_value", &expire_value},
                                              {"enabled", &flag},
                                              {"ratio", &ratio},
                                              {"extra", &any}});
  if (!bound) {
    // A refused body writes no target at all.
    FUZZ_CHECK(!bound.error().message.empty());
    FUZZ_CHECK(name == kUntouched && code == kUntouched);
    FUZZ_CHECK(id == -7 && chunk_size == -7 && expired_count == 7 && expire_value == -7);
    // Comparing a double with == is exact here, since -0.5 has an exact binary form.
    FUZZ_CHECK(!flag && ratio == -0.5 && any.is_null());
  } else {
    // A number such as 1e999 is valid JSON but too large for a double, so an accepted body must
    // not leave infinity here. Without a ratio member the starting -0.5 passes.
    FUZZ_CHECK(std::isfinite(ratio));
  }
  return 0;
}
