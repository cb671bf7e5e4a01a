/*
 * Cleans header values and keeps them in a Reply's ordered header list, where names are compared
 * without case. SetHeader passes the value through HeaderValue, and so does Text, which sets its
 * content type with SetHeader; text put straight into headers skips that step.
 */
#include "http/reply.h"

#include <algorithm>

#include "utils/text.h"

namespace stashly {

void AppendHeaderValue(std::string& out, std::string_view value) {
  // Most values are clean and short: one scan, one copy. (A plain loop: find_first_of looks
  // through its set once per character.)
  const auto is_break = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  if (value.size() <= kMaxHeaderValue && std::none_of(value.begin(), value.end(), is_break)) {
    out.append(value);
    return;
  }
  // Only kept bytes count towards the bound, so two line breaks ahead of kMaxHeaderValue letters
  // cost none of the letters.
  size_t kept = 0;
  for (const char c : value) {
    if (kept == kMaxHeaderValue) break;
    if (!is_break(c)) {
      out.push_back(c);
      ++kept;
    }
  }
}

std::string HeaderValue(std::string_view value) {
  std::string clean;
  AppendHeaderValue(clean, value);
  return clean;
}

void Reply::SetHeader(std::string_view name, std::string_view value_text) {
  const std::string value = HeaderValue(value_text);
  for (auto& [key, current] : headers) {
    if (EqualsIgnoringCase(key, name)) {
      current = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

const std::string* Reply::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoringCase(key, name)) {
      // Points into headers, so a later SetHeader that appends may leave it dangling.
      return &value;
    }
  }
  return nullptr;
}

Reply Reply::Text(int status, std::string body, std::string_view content_type) {
  Reply reply = Empty(status);
  reply.body = std::move(body);
  reply.SetHeader("Content-Type", content_type);
  return reply;
}

}  // namespace stashly
