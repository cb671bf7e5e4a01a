/*
 * Issues and checks signed tokens made of three base64url segments joined by dots: header, payload
 * and signature. Both directions compute the HMAC over the text before the second dot, asking the
 * secret source for the key on each call, and take the current time from the injected clock.
 * Verification runs in a fixed order, from segment count to signature to payload parsing to
 * expiry, so the payload is decoded only after its signature matches. The header of an incoming
 * token is covered by the signature but not parsed, and HMAC-SHA-256 is used in every case.
 */
#include "utils/jwt_util.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "utils/base64url.h"
#include "utils/json_writer.h"

namespace stashly {
namespace {

// Base64url of {"alg":"HS256","typ":"JWT"}: the same for every token.
constexpr std::string_view kHeaderSegment = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// Truncates toward zero; values beyond the int64 range saturate instead of being undefined.
int64_t truncateToInt64(double number) {
  // 2^63 is exact as a double but one above the int64 maximum, hence >= here and a strict < for
  // -2^63, which does fit. NaN would pass both tests, so the argument must not be NaN; parseClaims
  // lets only finite numbers through.
  if (number >= 0x1p63) return kInt64Max;
  if (number < -0x1p63) return kInt64Min;
  return static_cast<int64_t>(number);
}

// Turns every number into a double, at every depth, as claims are handed out. Fails on a number
// too large for a double (1e400), which the parser would otherwise read as infinity.
bool numbersToDoubles(boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::int64:
      // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
      value = static_cast<double>(value.get_int64());
      return true;
    case boost::json::kind::uint64:
      value = static_cast<double>(value.get_uint64());
      return true;
    case boost::json::kind::double_:
      return std::isfinite(value.get_double());
    case boost::json::kind::array:
      for (boost::json::value& element : value.get_array()) {
        // Stops at the first failure with earlier elements already converted, so the caller must
        // discard the value.
        if (!numbersToDoubles(element)) return false;
      }
      return true;
    case boost::json::kind::object:
      for (auto& member : value.get_object()) {
        if (!numbersToDoubles(member.value())) return false;
      }
      return true;
    default:
      return true;
  }
}

const char* kindName(boost::json::kind kind) {
  switch (kind) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "a boolean";
    case boost::json::kind::string:
      return "a string";
    case boost::json::kind::array:
      return "an array";
    // Covers the three numeric kinds. An object would land here too, but parseClaims asks only
    // about values that are not objects.
    default:
      return "a number";
  }
}

// The JSON object in `text`, or the parser's complaint with the byte offset where it stopped.
Result<boost::json::object> parseClaims(std::string_view text) {
  boost::json::parser parser;
  boost::system::error_code ec;
  // write takes the text as one whole document, so cut-off input and trailing characters are both
  // errors.
  const size_t consumed = parser.write(text.data(), text.size(), ec);
  if (ec) return Error{ec.message() + " at input byte " + std::to_string(consumed)};
  // Must follow the error check, because release needs a completely parsed document.
  boost::json::value document = parser.release();
  if (!document.is_object()) {
    return Error{std::string("expected a JSON object, found ") + kindName(document.kind())};
  }
  if (!numbersToDoubles(document)) return Error{"number out of range"};
  return std::move(document.get_object());
}

}  // namespace

// A fixed secret becomes a source that returns a copy of it each time, so the other methods handle
// only one form.
JWTUtil::JWTUtil(std::string secret, UnixClock now_seconds)
    : JWTUtil(SecretSource([secret = std::move(secret)] { return secret; }),
              std::move(now_seconds)) {}

JWTUtil::JWTUtil(SecretSource secret, UnixClock now_seconds)
    : secret_(std::move(secret)), now_seconds_(std::move(now_seconds)) {}

int64_t JWTUtil::SystemUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string JWTUtil::CreateToken(const boost::json::object& claims,
                                 int64_t lifetime_seconds) const {
  // Works on a copy, so the caller's claims stay unchanged; an exp claim already among them is
  // overwritten.
  boost::json::object payload = claims;
  // Wraps instead of overflowing on absurd lifetimes; no caller passes one.
  payload["exp"] = static_cast<int64_t>(static_cast<uint64_t>(now_seconds_()) +
                                        static_cast<uint64_t>(lifetime_seconds));
  std::string token(kHeaderSegment);
  token.push_back('.');
  token += Base64UrlEncode(ToJson(payload));
  // At this point token is header.payload without a trailing dot, the same range VerifyToken signs
  // again.
  const std::string signature = hmacSHA256(secret_(), token);
  token.push_back('.');
  token += signature;
  return token;
}

Result<boost::json::object> JWTUtil::VerifyToken(std::string_view token) const {
  const size_t first_dot = token.find('.');
  const size_t second_dot =
      first_dot == std::string_view::npos ? first_dot : token.find('.', first_dot + 1);
  // Exactly two dots are accepted: "a.b" fails the first test and "a.b.c.d" the second.
  if (second_dot == std::string_view::npos ||
      token.find('.', second_dot + 1) != std::string_view::npos) {
    return Error{"无效的token格式"};
  }
  const std::string_view signed_text = token.substr(0, second_dot);
  const std::string_view signature = token.substr(second_dot + 1);
  const std::string expected = hmacSHA256(secret_(), signed_text);
  // The sizes must match first, since CRYPTO_memcmp reads expected.size() bytes from both sides.
  // It takes the same time wherever the bytes differ.
  if (signature.size() != expected.size() ||
      CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) != 0) {
    return Error{"无效的签名"};
  }

  const Result<std::string> payload = Base64UrlDecode(signed_text.substr(first_dot + 1));
  if (!payload) return Error{"解码payload失败: " + payload.error().message};
  Result<boost::json::object> claims = parseClaims(*payload);
  if (!claims) return Error{"解析payload失败: " + claims.error().message};

  // Testing for a double is enough because parseClaims has converted every integer. With exp 1000
  // the token is still accepted at second 1000 and refused from 1001; a fraction is dropped, so
  // 1000.9 behaves the same.
  const auto exp = claims->find("exp");
  if (exp != claims->end() && exp->value().is_double() &&
      truncateToInt64(exp->value().get_double()) < now_seconds_()) {
    return Error{"token已过期"};
  }
  return claims;
}

std::string JWTUtil::hmacSHA256(std::string_view secret, std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest,
           &length) == nullptr) {
    // Only a broken crypto library gets here; an empty signature must never be produced.
    throw std::runtime_error("HMAC-SHA-256 failed");
  }
  // The length is passed explicitly because the digest is raw bytes and may contain zeros.
  return Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace stashly
