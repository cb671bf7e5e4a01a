#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>

#include "utils/result.h"

namespace stashly {

// Makes and checks the administrator's bearer tokens: compact JSON Web Tokens signed with
// HMAC-SHA-256 under a fixed header {"alg":"HS256","typ":"JWT"}, with `exp` (Unix seconds) as
// the one claim that is checked. The HMAC key is the secret's bytes as they are.
// Immutable after construction, so every operation may run concurrently from any thread (a
// secret source must be thread-safe itself).
class JWTUtil {
 public:
  // The current Unix time in whole seconds.
  using UnixClock = std::function<int64_t()>;
  // The secret in force, read once by every operation: a secret that changes (such as the
  // administrator password, changed in the console) takes effect at the next token, and tokens
  // signed with the one before are refused from then on.
  using SecretSource = std::function<std::string()>;

  static constexpr int64_t kDefaultLifetimeSeconds = 86400;

  // A fixed secret. `now_seconds` is a seam for tests; the default reads the system clock.
  explicit JWTUtil(std::string secret, UnixClock now_seconds = SystemUnixSeconds);
  // A secret read from `secret` at every operation.
  explicit JWTUtil(SecretSource secret, UnixClock now_seconds = SystemUnixSeconds);

  // CreateToken with the default lifetime of 24 hours.
  std::string CreateTokenDefault(const boost::json::object& claims) const {
    return CreateToken(claims, kDefaultLifetimeSeconds);
  }

  // A token carrying a copy of `claims` with `exp` set to now + `lifetime_seconds` as an integer
  // (a caller's `exp` is overwritten). The payload is the compact JSON of the claims with members
  // in ascending byte order of their keys. Cannot fail.
  std::string CreateToken(const boost::json::object& claims, int64_t lifetime_seconds) const;

  // The claims of `token` (the bare token, without "Bearer "), or the first failed check:
  //   "无效的token格式": the token does not split into exactly three parts at its dots;
  //   "无效的签名": the third part is not the signature of the first two (the header is never
  //       looked at, only signed);
  //   "解码payload失败: ...": the payload is not unpadded base64url (decoder's text follows);
  //   "解析payload失败: ...": the payload is not a JSON object (the parser's text follows);
  //   "token已过期": `exp` is a number whose integer part is before the current second.
  // A missing `exp`, or one that is not a number, is not checked. Every number in the returned
  // claims is a double, at any depth.
  Result<boost::json::object> VerifyToken(std::string_view token) const;

  // The secret in force now.
  std::string Secret() const { return secret_(); }

  // The system clock's Unix time in whole seconds.
  static int64_t SystemUnixSeconds();

 private:
  // The unpadded base64url of HMAC-SHA-256(secret, text).
  static std::string hmacSHA256(std::string_view secret, std::string_view text);

  const SecretSource secret_;
  const UnixClock now_seconds_;
};

}  // namespace stashly
