#pragma once

#include <string>
#include <string_view>

#include "utils/result.h"

namespace stashly {

// Unpadded base64url (RFC 4648 section 5: "-" and "_" in place of "+" and "/", no "=").

// The unpadded base64url text of `bytes`.
std::string Base64UrlEncode(std::string_view bytes);

// The bytes that the unpadded base64url `text` encodes. Fails on "=", on any character outside
// the alphabet (line breaks included) and on a length that leaves a single character in the last
// group, with the text "illegal base64 data at input byte N" (N counted from 0). Non-zero bits
// left over in the last character are ignored, so "QQ" and "QR" both decode to "A": the decoder
// is lenient there, like most JWT decoders. Thread-safe.
Result<std::string> Base64UrlDecode(std::string_view text);

}  // namespace stashly
