/*
 * Converts between bytes and unpadded base64url text by regrouping three bytes as four six-bit
 * values and back. Both directions gather a group in a 32-bit integer, handle whole groups in the
 * loop and treat a shorter last group separately. The decoding table is built at compile time from
 * the encoding alphabet, so the two cannot drift apart.
 */
#include "utils/base64url.h"

#include <array>
#include <cstdint>

namespace stashly {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kInvalid = 0xff;

constexpr std::array<uint8_t, 256> kDecodeTable = [] {
  std::array<uint8_t, 256> table{};
  table.fill(kInvalid);
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}();

Error illegalAt(size_t position) {
  return Error{"illegal base64 data at input byte " + std::to_string(position)};
}

}  // namespace

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  // The exact output length, rounded up: 1 byte gives 2 characters, 2 give 3, 3 give 4 and 4 give
  // 6.
  out.reserve((bytes.size() * 4 + 2) / 3);
  const auto byte = [&](size_t i) -> uint32_t { return static_cast<unsigned char>(bytes[i]); };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(kAlphabet[group >> 18]);
    out.push_back(kAlphabet[(group >> 12) & 0x3f]);
    out.push_back(kAlphabet[(group >> 6) & 0x3f]);
    out.push_back(kAlphabet[group & 0x3f]);
  }
  const size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // Missing bytes count as zero bits. For "f" (0x66) the group is 0x660000, whose top two sextets
  // are 25 and 32, giving "Zg".
  const uint32_t group = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
  out.push_back(kAlphabet[group >> 18]);
  out.push_back(kAlphabet[(group >> 12) & 0x3f]);
  if (rest == 2) out.push_back(kAlphabet[(group >> 6) & 0x3f]);
  return out;
}

Result<std::string> Base64UrlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t bits = 0;  // the characters of the current group, six bits each
  size_t in_group = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const uint8_t value = kDecodeTable[static_cast<unsigned char>(text[i])];
    if (value == kInvalid) return illegalAt(i);
    bits = bits << 6 | value;
    if (++in_group == 4) {
      // The cast keeps the low eight bits, so higher bits of the group need no mask.
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>(bits >> 8));
      out.push_back(static_cast<char>(bits));
      bits = 0;
      in_group = 0;
    }
  }
  switch (in_group) {
    case 1:  // six bits cannot make a byte
      return illegalAt(text.size() - 1);
    case 2:  // twelve bits: one byte, four bits left over
      out.push_back(static_cast<char>(bits >> 4));
      break;
    case 3:  // eighteen bits: two bytes, two bits left over
      out.push_back(static_cast<char>(bits >> 10));
      out.push_back(static_cast<char>(bits >> 2));
      break;
  }
  return out;
}

}  // namespace stashly
