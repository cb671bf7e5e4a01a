#include "handlers/file_reply.h"

#include <utility>

namespace stashly {
namespace {

// The length of the valid UTF-8 sequence at the start of `s` (which begins with a byte of 0x80
// or more), or 0 when it does not start one.
size_t Utf8SequenceLength(std::string_view s) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (s.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
  }
  return length;
}

void AppendEscaped(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
}

}  // namespace

std::string urlEncode(std::string_view name) {
  std::string out;
  out.reserve(name.size() * 3);
  size_t i = 0;
  while (i < name.size()) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == ' ') {
      out += "%20";
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (const size_t length = Utf8SequenceLength(name.substr(i)); length > 0) {
      AppendEscaped(out, name.substr(i, length));
      i += length;
    } else {
      AppendEscaped(out, "\xEF\xBF\xBD");  // U+FFFD
      ++i;
    }
  }
  return out;
}

Reply FileReply(UniqueFd file, int64_t size, std::string_view download_name) {
  Reply reply = Reply::Empty(200);
  reply.SetHeader("Content-Disposition", "attachment; filename*=UTF-8''" + urlEncode(download_name));
  reply.SetHeader("Content-Type", "application/octet-stream");
  reply.file = FileBody{.fd = std::move(file), .offset = 0, .length = size};
  return reply;
}

}  // namespace stashly
