// URL-encoded form bodies and query strings.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "http/form.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto form = stashly::ParseUrlEncoded(text);
  const stashly::Params query = stashly::ParseQuery(text);
  // A query skips only the pairs a form refuses, so a well-formed text reads the same both ways.
  if (form) FUZZ_CHECK(form->entries() == query.entries());
  size_t pairs = 1;
  for (const char c : text) pairs += c == '&';
  FUZZ_CHECK(query.size() <= pairs);
  if (!query.empty()) FUZZ_CHECK(query.Get(query.entries().front().first) != nullptr);
  return 0;
}
