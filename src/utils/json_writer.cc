/*
 * Builds JSON text by appending to a single string, so nothing already written is read back or
 * moved. The append functions above the class code do the formatting for strings, integers,
 * doubles and whole parsed values, and the JsonWriter methods add only the separators around them.
 * Those methods share one flag, need_comma_: whatever completes a value sets it, and whatever
 * opens a container or writes a key clears it. ToJson skips the writer and formats a parsed value
 * directly.
 */
#include "utils/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/utf8.h"

namespace stashly {
namespace {

// Bytes that cannot be copied as they are: control characters, `"`, `\`, `<`, `>`, `&` and
// every byte of a multi-byte UTF-8 sequence (validated one sequence at a time).
constexpr std::array<bool, 256> kNeedsCare = [] {
  // Starts with every entry false and marks the exceptions. Lookups must index with an unsigned
  // char, since a plain char may be negative for bytes from 0x80 up.
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  for (int c = 0x80; c < 0x100; ++c) table[c] = true;
  for (const unsigned char c : {'"', '\\', '<', '>', '&'}) table[c] = true;
  return table;
}();

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  const char escape[6] = {'\\',
                          'u',
                          kHex[(code >> 12) & 0xf],
                          kHex[(code >> 8) & 0xf],
                          kHex[(code >> 4) & 0xf],
                          kHex[code & 0xf]};
  out.append(escape, sizeof escape);
}

void appendString(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    // Copies the longest run that needs no escaping in one append, then handles the single byte or
    // sequence that stopped it.
    size_t plain = i;
    while (plain < text.size() && !kNeedsCare[static_cast<unsigned char>(text[plain])]) ++plain;
    out.append(text.data() + i, plain - i);
    i = plain;
    if (i == text.size()) break;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t length = Utf8SequenceLength(text.substr(i));
      // Only one byte is skipped after a failed sequence, so scanning resumes at the next byte.
      // The truncated pair e6 8a therefore yields two replacement escapes, and an ASCII byte after
      // it survives.
      if (length == 0) {
        appendUnicodeEscape(out, 0xfffd);
        ++i;
        continue;
      }
      // U+2028 and U+2029 end lines in JavaScript source.
      if (length == 3 && c == 0xe2 && text[i + 1] == '\x80' &&
          (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
        appendUnicodeEscape(out, text[i + 2] == '\xa8' ? 0x2028 : 0x2029);
      } else {
        out.append(text.data() + i, length);
      }
      i += length;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        appendUnicodeEscape(out, c);
    }
    ++i;
  }
  out.push_back('"');
}

template <typename Integer>
void appendInteger(std::string& out, Integer number) {
  // The longest 64-bit results, the int64 minimum and the uint64 maximum, take 20 characters, so
  // to_chars cannot run out of room and ec needs no check.
  char buffer[24];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
  out.append(buffer, end);
}

void appendDouble(std::string& out, double number) {
  // Must come first: to_chars writes these values as words with no exponent part for the code
  // below to split.
  if (!std::isfinite(number)) {
    out += "null";
    return;
  }
  // -0.0 == 0 is true, so the sign has to be read with signbit.
  if (number == 0) {
    out += std::signbit(number) ? "-0" : "0";
    return;
  }
  // The shortest round-trip digits in scientific form, d.ddde±XX, re-laid out below.
  char buffer[32];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  const std::string_view sci(buffer, end - buffer);
  const size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  // A double needs at most 17 significant digits to round-trip, so the mantissa without its point
  // fits.
  char digits[24];
  int count = 0;
  for (const char c : mantissa) {
    if (c != '.') digits[count++] = c;
  }
  int exponent = 0;
  std::string_view exponent_text = sci.substr(e_pos + 1);
  // from_chars rejects a leading plus sign and would leave exponent at 0.
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  if (exponent >= 21 || exponent < -6) {
    out.push_back(digits[0]);
    if (count > 1) {
      out.push_back('.');
      out.append(digits + 1, count - 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    // Writing the parsed number drops the zero padding of to_chars: 1e-07 becomes 1e-7.
    appendInteger(out, std::abs(exponent));
  } else if (exponent >= count - 1) {
    // Whole number: 10485760 arrives as 1.048576e+07, seven digits with exponent 7, so 7 - 6 = 1
    // zero is added.
    out.append(digits, count);
    out.append(exponent - (count - 1), '0');
  } else if (exponent >= 0) {
    // The point falls inside the digits: 123.456 has digits 123456 and exponent 2, so three go
    // before it and three after.
    out.append(digits, exponent + 1);
    out.push_back('.');
    out.append(digits + exponent + 1, count - exponent - 1);
  } else {
    out += "0.";
    // 0.00012 has digits 12 and exponent -4, which puts three zeros between the point and the
    // digits.
    out.append(-exponent - 1, '0');
    out.append(digits, count);
  }
}

// Calls itself for elements and members, so stack use grows with the nesting depth of the value.
void appendValue(std::string& out, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      out += "null";
      return;
    case boost::json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64:
      appendInteger(out, value.get_int64());
      return;
    case boost::json::kind::uint64:
      appendInteger(out, value.get_uint64());
      return;
    case boost::json::kind::double_:
      appendDouble(out, value.get_double());
      return;
    case boost::json::kind::string:
      appendString(out, value.get_string());
      return;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const boost::json::value& element : value.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        appendValue(out, element);
      }
      out.push_back(']');
      return;
    }
    case boost::json::kind::object: {
      const boost::json::object& object = value.get_object();
      // Sorts pointers because the value is const and copying members would be costly. Keys within
      // an object are unique, so the unstable sort still gives one fixed order.
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(object.size());
      for (const boost::json::key_value_pair& member : object) members.push_back(&member);
      // string_view compares with char_traits<char>, which orders bytes as unsigned char.
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
        return std::string_view(a->key()) < std::string_view(b->key());
      });
      out.push_back('{');
      bool first = true;
      for (const boost::json::key_value_pair* member : members) {
        if (!first) out.push_back(',');
        first = false;
        appendString(out, member->key());
        out.push_back(':');
        appendValue(out, member->value());
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

// Leaves the flag as it is; each caller sets it for what comes next.
void JsonWriter::beforeValue() {
  if (need_comma_) out_.push_back(',');
}

JsonWriter& JsonWriter::BeginObject() {
  beforeValue();
  out_.push_back('{');
  need_comma_ = false;
  return *this;
}

// The closed object is itself a finished value in its parent, so the flag becomes true even if the
// object was empty. This is why one flag serves all nesting levels without a stack.
JsonWriter& JsonWriter::EndObject() {
  out_.push_back('}');
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  beforeValue();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view name) {
  beforeValue();
  appendString(out_, name);
  out_.push_back(':');
  // The member's value follows the colon directly, so its own beforeValue call must not add a
  // comma.
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view text) {
  beforeValue();
  appendString(out_, text);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t number) {
  beforeValue();
  appendInteger(out_, number);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t number) {
  beforeValue();
  appendInteger(out_, number);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Double(double number) {
  beforeValue();
  appendDouble(out_, number);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Bool(bool flag) {
  beforeValue();
  out_ += flag ? "true" : "false";
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Null() {
  beforeValue();
  out_ += "null";
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Value(const boost::json::value& value) {
  beforeValue();
  appendValue(out_, value);
  need_comma_ = true;
  return *this;
}

std::string JsonWriter::Take() {
  // Without this reset the next document would begin with a comma.
  need_comma_ = false;
  return std::exchange(out_, std::string());
}

std::string ToJson(const boost::json::value& value) {
  std::string out;
  appendValue(out, value);
  return out;
}

}  // namespace stashly
