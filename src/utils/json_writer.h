#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace stashly {

// Writes compact JSON text, the exact bytes the service sends and stores:
//   - no white space; commas and colons are placed by the writer;
//   - strings in UTF-8 with `"` and `\` escaped, \n \r \t as short escapes, other control
//     characters as \u00XX (lower-case hex), `<` `>` `&` as \u003c \u003e \u0026 and U+2028,
//     U+2029 as \u2028, \u2029; each byte that is not part of valid UTF-8 becomes \ufffd;
//   - integers in decimal; doubles in the shortest form that reads back to the same double,
//     without an exponent when 1e-6 <= |x| < 1e21 (10485760, 0.9) and otherwise as 1e+21 or
//     1.5e-7; -0.0 as -0; NaN and infinities as null;
//   - members of an object written member by member keep the caller's order, while objects
//     taken from a boost::json::value (Value) are written with their keys in ascending byte
//     order, at every depth.
// The caller issues a well-formed sequence (a Key before each member's value, balanced
// Begin/End calls); the writer does not check it. Not thread-safe; one writer per document.
class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The name of the next object member; its value follows with one of the calls below.
  JsonWriter& Key(std::string_view name);

  JsonWriter& String(std::string_view text);
  JsonWriter& Int(int64_t number);
  JsonWriter& Uint(uint64_t number);
  JsonWriter& Double(double number);
  JsonWriter& Bool(bool flag);
  JsonWriter& Null();
  JsonWriter& Value(const boost::json::value& value);

  // The text written so far; the writer is empty afterwards.
  std::string Take();

 private:
  void beforeValue();

  std::string out_;
  bool need_comma_ = false;  // a value was just completed at the current level
};

// The compact JSON text of `value`, objects with their keys in ascending byte order.
std::string ToJson(const boost::json::value& value);

}  // namespace stashly
