// Bearer tokens: arbitrary text, well-signed tokens around arbitrary payloads, and the
// base64url codec beneath them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "fuzz_check.h"
#include "utils/base64url.h"
#include "utils/jwt_util.h"

namespace {

constexpr std::string_view kSecret = "fuzzing-secret";
constexpr int64_t kNow = 1'700'000'000;
constexpr std::string_view kHeaderSegment = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";

// `signed_text` with the signature of kSecret appended, as a token.
std::string Sign(std::string_view signed_text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()),
       reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(), digest,
       &length);
  return std::string(signed_text) + "." +
         stashly::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

bool FailedCheckBeforePayload(const stashly::Error& error) {
  return error.message == "无效的token格式" || error.message == "无效的签名";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const stashly::JWTUtil jwt(std::string(kSecret), [] { return kNow; });

  // The text as a token.
  (void)jwt.VerifyToken(text);

  // The text as the payload's bytes, signed: only the payload's own checks may fail.
  const auto claims = jwt.VerifyToken(
      Sign(std::string(kHeaderSegment) + "." + stashly::Base64UrlEncode(text)));
  if (!claims) FUZZ_CHECK(!FailedCheckBeforePayload(claims.error()));

  // The text as the payload segment itself, signed.
  if (text.find('.') == std::string_view::npos) {
    const auto raw = jwt.VerifyToken(Sign(std::string(kHeaderSegment) + "." + std::string(text)));
    if (!raw) FUZZ_CHECK(!FailedCheckBeforePayload(raw.error()));
  }

  // A token made from claims read off the text verifies, with every claim kept.
  boost::system::error_code ec;
  const boost::json::value parsed = boost::json::parse(text, ec);
  if (!ec && parsed.is_object()) {
    const boost::json::object& object = parsed.get_object();
    const auto made = jwt.VerifyToken(jwt.CreateToken(object, 3600));
    FUZZ_CHECK(made.has_value());
    FUZZ_CHECK(made->size() == object.size() + (object.contains("exp") ? 0 : 1));
  }

  // Base64url round trips.
  const auto decoded_encoding = stashly::Base64UrlDecode(stashly::Base64UrlEncode(text));
  FUZZ_CHECK(decoded_encoding.has_value() && *decoded_encoding == text);
  if (const auto decoded = stashly::Base64UrlDecode(text)) {
    const std::string again = stashly::Base64UrlEncode(*decoded);
    FUZZ_CHECK(again.size() == text.size());
    FUZZ_CHECK(stashly::Base64UrlDecode(again).has_value());
    FUZZ_CHECK(*stashly::Base64UrlDecode(again) == *decoded);
  }
  return 0;
}
