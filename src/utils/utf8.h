#pragma once

#include <cstddef>
#include <string_view>

namespace stashly {

// The length of the valid UTF-8 sequence that starts at s[0] (a byte of 0x80 or more), or 0 when
// the byte does not start one: overlong forms, surrogates and code points past U+10FFFF included.
size_t Utf8SequenceLength(std::string_view s);

}  // namespace stashly
