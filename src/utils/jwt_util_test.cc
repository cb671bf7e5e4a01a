/*
 * Pins down the exact bytes of issued tokens and the exact message of refused ones. Issued tokens
 * are compared with fixed strings, decoded segment by segment, or handed to another JWT library;
 * tokens that CreateToken cannot produce are assembled and signed by local helpers, so that a bad
 * payload gets past the signature check and reaches the later ones. Time comes from an injected
 * clock: the fixture's clock reads a member that tests move between issuing and verifying. Most of
 * the larger tests loop over a table of named cases, and the name is traced so that a failure
 * shows which row it came from.
 */
#include "utils/jwt_util.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "utils/base64url.h"
#include "utils/json_writer.h"

namespace stashly {
namespace {

// The base64url form of {"alg":"HS256","typ":"JWT"}, which HeaderSegmentIsTheSameForEveryToken
// decodes to confirm.
constexpr std::string_view kHeaderSegment = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";
// The fixture's starting time. Literals below are derived from it, such as 1700086400 (one day
// later) inside the known tokens, so changing it means changing those as well.
constexpr int64_t kIssuedAt = 1700000000;

// HMAC-SHA-256 straight from OpenSSL, so that tests can sign texts that JWTUtil would never make.
std::string sign(std::string_view secret, std::string_view text) {
  // Sized for the largest digest OpenSSL can produce; HMAC reports in `length` how much it filled,
  // 32 bytes for SHA-256.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &length);
  // The digest is binary and may contain zero bytes, so the view takes its size from `length` and
  // not from a terminator.
  return Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// A correctly signed token with the given payload segment, as it stands.
std::string signedToken(std::string_view secret, std::string_view payload_segment,
                        std::string_view header_segment = kHeaderSegment) {
  // The signature covers both segments and the dot between them. The payload segment is not
  // encoded here, which lets a caller sign a malformed one such as "e30=".
  const std::string signed_text = std::string(header_segment) + "." + std::string(payload_segment);
  return signed_text + "." + sign(secret, signed_text);
}

// Part `index` of the token, counted from 0: each round drops everything through the next dot,
// then the text up to the following dot, or to the end, is returned. The token must hold at least
// `index` dots; without one, npos + 1 wraps to 0, nothing is dropped and an earlier part comes
// back.
std::string segment(std::string_view token, int index) {
  for (int i = 0; i < index; ++i) token.remove_prefix(token.find('.') + 1);
  return std::string(token.substr(0, token.find('.')));
}

boost::json::object adminClaims() { return boost::json::object{{"is_admin", true}}; }

// GoogleTest builds a new fixture for each test, so a clock moved by one test is back at kIssuedAt
// in the next.
class JWTUtilTest : public testing::Test {
 protected:
  int64_t now_ = kIssuedAt;
  // The lambda reads now_ at each call, so assigning now_ changes the time that jwt_ sees without
  // rebuilding it.
  JWTUtil jwt_{"admin", [this] { return now_; }};
};

struct KnownToken {
  const char* name;
  std::string_view secret;
  std::string_view token;
};

// Made by an independent JWT library from {"exp":1700086400,"is_admin":true}.
TEST_F(JWTUtilTest, IssuesTheTokensOfAnIndependentSigner) {
  // The claims and the time are the same in these cases, so the first two segments match and just
  // the signature varies with the secret.
  const KnownToken cases[] = {
      {"AsciiSecret", "admin",
       "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJleHAiOjE3MDAwODY0MDAsImlzX2FkbWluIjp0cnVlfQ."
       "GR0Xs_h0v6aMqtuBfC9rec64FLyKE09QGATBjsbyg4A"},
      {"EmptySecret", "",
       "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJleHAiOjE3MDAwODY0MDAsImlzX2FkbWluIjp0cnVlfQ."
       "iDb4DYznV9i_XglPEgxPKN0Z_YQHRa7zWwA4rlzofzU"},
      {"Utf8Secret", "密码 pass",
       "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJleHAiOjE3MDAwODY0MDAsImlzX2FkbWluIjp0cnVlfQ."
       "PcU_lNQWZdwMvJxtNKNhuCUJbLsaYvP4rX6RxRcMgxI"},
  };
  for (const KnownToken& c : cases) {
    SCOPED_TRACE(c.name);
    // With the clock held at 1700000000, the default lifetime of 86400 gives the `exp` of
    // 1700086400 that the known tokens carry.
    const JWTUtil jwt(std::string(c.secret), [] { return kIssuedAt; });
    EXPECT_EQ(jwt.CreateTokenDefault(adminClaims()), c.token);
    const Result<boost::json::object> claims = jwt.VerifyToken(c.token);
    ASSERT_TRUE(claims.has_value()) << claims.error().message;
    // The expected `exp` is written as a double because VerifyToken returns numbers that way;
    // Boost.JSON does not treat an integer and a double as equal.
    EXPECT_EQ(*claims, (boost::json::object{{"exp", 1700086400.0}, {"is_admin", true}}));
  }
}

// RFC 7515 appendix A.1: another header, line breaks in the payload, a binary key.
TEST_F(JWTUtilTest, VerifiesTheStandardsExample) {
  const std::string key = *Base64UrlDecode(
      "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow");
  // The clock stands exactly at the token's `exp`, the last second in which it is still accepted.
  const JWTUtil jwt(key, [] { return int64_t{1300819380}; });
  const Result<boost::json::object> claims = jwt.VerifyToken(
      "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9."
      "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxl"
      "LmNvbS9pc19yb290Ijp0cnVlfQ."
      "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  ASSERT_TRUE(claims.has_value()) << claims.error().message;
  EXPECT_EQ(*claims,
            (boost::json::object{
                {"iss", "joe"}, {"exp", 1300819380.0}, {"http://example.com/is_root", true}}));
}

TEST_F(JWTUtilTest, PayloadIsCompactSortedJsonWithAnIntegerExp) {
  // The keys are deliberately out of order, and `exp` is a string, to show that CreateToken sorts
  // the members and replaces the caller's value.
  const boost::json::object claims{{"z", 1}, {"is_admin", true}, {"exp", "mine"}, {"a", "<&>"}};
  const std::string token = jwt_.CreateToken(claims, 60);
  EXPECT_EQ(segment(token, 0), kHeaderSegment);
  EXPECT_EQ(*Base64UrlDecode(segment(token, 1)),
            R"({"a":"\u003c\u0026\u003e","exp":1700000060,"is_admin":true,"z":1})");
  // A 32-byte digest is 256 bits; at 6 bits a character that takes 43 characters without padding.
  EXPECT_EQ(segment(token, 2).size(), 43u);
  EXPECT_EQ(claims.at("exp"), "mine");  // the caller's claims are left alone
}

TEST_F(JWTUtilTest, HeaderSegmentIsTheSameForEveryToken) {
  const JWTUtil other("another secret", [] { return int64_t{0}; });
  // The claims, lifetime, secret and clock vary between these tokens. Claims named `alg` and `typ`
  // belong to the payload and must not leak into the header.
  const std::string tokens[] = {
      jwt_.CreateTokenDefault({}),
      jwt_.CreateToken(boost::json::object{{"alg", "none"}, {"typ", "x"}}, -5),
      other.CreateTokenDefault(adminClaims()),
  };
  for (const std::string& token : tokens) {
    SCOPED_TRACE(token);
    EXPECT_EQ(segment(token, 0), kHeaderSegment);
    EXPECT_EQ(*Base64UrlDecode(segment(token, 0)), R"({"alg":"HS256","typ":"JWT"})");
  }
}

struct LifetimeCase {
  const char* name;
  int64_t lifetime;  // 0 means the default
  // Seconds from issue to verification; negative puts the check before the issue.
  int64_t checked_after;
  bool accepted;
};

TEST_F(JWTUtilTest, AcceptsTokensUntilTheEndOfTheirLastSecond) {
  // A token expires once the clock has passed `exp`, not when it reaches it: with a lifetime of
  // 60, a check after 60 seconds passes and one after 61 fails. A lifetime of -1 is already over
  // in the second of issue, while a check 100 seconds before issue passes because no claim limits
  // how early a token may be used.
  const LifetimeCase cases[] = {
      {"DefaultRightAway", 0, 0, true},          {"DefaultLastSecond", 0, 86400, true},
      {"DefaultOneSecondLate", 0, 86401, false}, {"OneMinuteLastSecond", 60, 60, true},
      {"OneMinuteOneSecondLate", 60, 61, false}, {"AlreadyExpired", -1, 0, false},
      {"CheckedBeforeIssue", 10, -100, true},
  };
  for (const LifetimeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case left the clock at its own check time, so it is set back before the next
    // token is issued.
    now_ = kIssuedAt;
    const std::string token = c.lifetime == 0 ? jwt_.CreateTokenDefault(adminClaims())
                                              : jwt_.CreateToken(adminClaims(), c.lifetime);
    now_ = kIssuedAt + c.checked_after;
    const Result<boost::json::object> claims = jwt_.VerifyToken(token);
    if (c.accepted) {
      // ASSERT and not EXPECT, because the next line dereferences the result.
      ASSERT_TRUE(claims.has_value()) << claims.error().message;
      EXPECT_EQ(claims->at("is_admin"), true);
    } else {
      ASSERT_FALSE(claims.has_value());
      EXPECT_EQ(claims.error().message, "token已过期");
    }
  }
}

struct RefusalCase {
  const char* name;
  // Owns its text, since many of the cases are built from temporaries that a view would outlive.
  std::string token;
  std::string_view message;
};

TEST_F(JWTUtilTest, RefusesWithTheFirstFailedCheck) {
  const std::string valid = jwt_.CreateTokenDefault(adminClaims());
  const std::string header = segment(valid, 0);
  const std::string payload = segment(valid, 1);
  const std::string signature = segment(valid, 2);
  // The first character is altered because all six of its bits belong to the digest. The last of
  // the 43 carries just four, as 43 * 6 = 258 leaves two spare, so changing that one might leave
  // the decoded bytes the same.
  std::string case_flipped = signature;
  case_flipped[0] = case_flipped[0] == 'a' ? 'b' : 'a';
  const std::string none_header = Base64UrlEncode(R"({"alg":"none","typ":"JWT"})");
  const std::string later_exp = Base64UrlEncode(R"({"exp":1800000000,"is_admin":true})");
  const auto encoded = [](std::string_view json) { return Base64UrlEncode(json); };

  // Rows follow the order of the checks: split, signature, base64url, JSON, expiry. "OnlyDots"
  // splits into three empty parts, so it passes the first check and fails the second. A padded
  // payload under the old signature is refused for its signature; the decoder's message appears
  // once that payload is signed itself. Byte positions count from 0 in the text being read: in
  // {"a":1}x the object fills bytes 0 to 6, so the extra data starts at 7.
  const RefusalCase cases[] = {
      {"Empty", "", "无效的token格式"},
      {"NoDot", "abc", "无效的token格式"},
      {"TwoParts", header + "." + payload, "无效的token格式"},
      {"FourthSegment", valid + "." + signature, "无效的token格式"},
      {"EmptyFourthSegment", valid + ".", "无效的token格式"},
      {"FourthSegmentOfGarbage", "a.b.c.d", "无效的token格式"},
      {"OnlyDots", "..", "无效的签名"},
      {"PaddedPayload", header + "." + payload + "=." + signature, "无效的签名"},
      {"PaddedSignature", valid + "=", "无效的签名"},
      {"TruncatedSignature", valid.substr(0, valid.size() - 1), "无效的签名"},
      {"AlteredSignatureByte", header + "." + payload + "." + case_flipped, "无效的签名"},
      {"EmptySignature", header + "." + payload + ".", "无效的签名"},
      {"AlgNoneHeader", none_header + "." + payload + "." + signature, "无效的签名"},
      {"AlgNoneUnsigned", none_header + "." + payload + ".", "无效的签名"},
      {"AlteredPayload", header + "." + later_exp + "." + signature, "无效的签名"},
      {"OtherSecret", JWTUtil("root", [] { return kIssuedAt; }).CreateTokenDefault(adminClaims()),
       "无效的签名"},
      {"SignedIllegalCharacter", signedToken("admin", "eyJ$"),
       "解码payload失败: illegal base64 data at input byte 3"},
      {"SignedPaddedPayload", signedToken("admin", "e30="),
       "解码payload失败: illegal base64 data at input byte 3"},
      {"SignedStandardAlphabet", signedToken("admin", "e3+9"),
       "解码payload失败: illegal base64 data at input byte 2"},
      {"SignedLoneCharacter", signedToken("admin", "e30xe"),
       "解码payload失败: illegal base64 data at input byte 4"},
      {"SignedEmptyPayload", signedToken("admin", ""),
       "解析payload失败: incomplete JSON at input byte 0"},
      {"SignedNotJson", signedToken("admin", encoded("not json")),
       "解析payload失败: syntax error at input byte 0"},
      {"SignedTrailingData", signedToken("admin", encoded(R"({"a":1}x)")),
       "解析payload失败: extra data at input byte 7"},
      {"SignedInvalidUtf8", signedToken("admin", encoded("{\"a\":\"\xff\"}")),
       "解析payload失败: syntax error at input byte 6"},
      {"SignedArray", signedToken("admin", encoded(R"([{"exp":1}])")),
       "解析payload失败: expected a JSON object, found an array"},
      {"SignedText", signedToken("admin", encoded(R"("claims")")),
       "解析payload失败: expected a JSON object, found a string"},
      {"SignedNull", signedToken("admin", encoded("null")),
       "解析payload失败: expected a JSON object, found null"},
      {"SignedNumberBeyondDouble", signedToken("admin", encoded(R"({"exp":1e400})")),
       "解析payload失败: number out of range"},
      {"SignedExpired", signedToken("admin", encoded(R"({"exp":1699999999,"is_admin":true})")),
       "token已过期"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<boost::json::object> claims = jwt_.VerifyToken(c.token);
    // The claims are serialized just when the assertion fails, which is when the result does hold
    // a value.
    ASSERT_FALSE(claims.has_value()) << boost::json::serialize(*claims);
    EXPECT_EQ(claims.error().message, c.message);
  }
}

struct ExpCase {
  const char* name;
  // The JSON text before encoding; the loop encodes and signs it.
  std::string_view payload;
  int64_t now;
  bool accepted;
};

TEST_F(JWTUtilTest, ChecksOnlyANumericExpTruncatedTowardZero) {
  // 1700000000.9 truncates to the current second and passes; 1699999999.9 truncates to the one
  // before and fails. At time 0, -0.5 becomes 0 and passes, where rounding down would give -1 and
  // refuse it. Values outside the int64_t range clamp to its ends, so 1e300 lies far ahead and
  // -1e300 long past.
  const ExpCase cases[] = {
      {"NoExp", R"({"is_admin":true})", kIssuedAt, true},
      {"ExpAsText", R"({"exp":"0","is_admin":true})", kIssuedAt, true},
      {"ExpNull", R"({"exp":null})", kIssuedAt, true},
      {"ExpFalse", R"({"exp":false})", kIssuedAt, true},
      {"ExpInArray", R"({"exp":[0]})", kIssuedAt, true},
      {"EmptyObject", "{}", kIssuedAt, true},
      {"ExpEqualsNow", R"({"exp":1700000000})", kIssuedAt, true},
      {"ExpOneSecondAgo", R"({"exp":1699999999})", kIssuedAt, false},
      {"FractionWithinTheSecond", R"({"exp":1700000000.9})", kIssuedAt, true},
      {"FractionOfTheSecondBefore", R"({"exp":1699999999.9})", kIssuedAt, false},
      {"ExponentNotation", R"({"exp":1.7e9})", kIssuedAt, true},
      {"NegativeFractionTruncatesToZero", R"({"exp":-0.5})", 0, true},
      {"NegativeOne", R"({"exp":-1})", 0, false},
      {"HugeSaturates", R"({"exp":1e300})", kIssuedAt, true},
      {"HugeNegativeSaturates", R"({"exp":-1e300})", kIssuedAt, false},
      {"BeyondInt64", R"({"exp":18446744073709551615})", kIssuedAt, true},
      {"DuplicateExpLastWins", R"({"exp":1,"exp":1800000000})", kIssuedAt, true},
      {"DuplicateExpLastWinsExpired", R"({"exp":1800000000,"exp":1})", kIssuedAt, false},
  };
  for (const ExpCase& c : cases) {
    SCOPED_TRACE(c.name);
    now_ = c.now;
    // The payload is signed by hand because CreateToken would overwrite `exp` with an integer of
    // its own.
    const Result<boost::json::object> claims =
        jwt_.VerifyToken(signedToken("admin", Base64UrlEncode(c.payload)));
    if (c.accepted) {
      EXPECT_TRUE(claims.has_value()) << claims.error().message;
    } else {
      ASSERT_FALSE(claims.has_value());
      EXPECT_EQ(claims.error().message, "token已过期");
    }
  }
}

TEST_F(JWTUtilTest, ReturnsEveryNumberAsADouble) {
  const std::string payload =
      R"({"big":18446744073709551615,"exp":1800000000,"is_admin":true,"list":[1,-2,{"n":3}],)"
      R"("name":"管理员","none":null,"ratio":0.5})";
  const Result<boost::json::object> claims =
      jwt_.VerifyToken(signedToken("admin", Base64UrlEncode(payload)));
  ASSERT_TRUE(claims.has_value()) << claims.error().message;
  // 18446744073709551615 is 2^64 - 1, which a double cannot hold exactly; the parsed number and
  // this literal both round to 2^64, so they still compare equal. The nested 3.0 checks that the
  // conversion reaches objects inside arrays.
  const boost::json::object expected{
      {"big", 18446744073709551615.0},
      {"exp", 1800000000.0},
      {"is_admin", true},
      {"list", boost::json::array{1.0, -2.0, boost::json::object{{"n", 3.0}}}},
      {"name", "管理员"},
      {"none", nullptr},
      {"ratio", 0.5},
  };
  EXPECT_EQ(*claims, expected);
}

TEST_F(JWTUtilTest, RoundTripsTheCallersClaims) {
  // These claims hold no numbers, which would come back as doubles and differ from the originals.
  const boost::json::object claims{
      {"is_admin", true}, {"user", "王"}, {"roles", boost::json::array{"a", "b"}}};
  const Result<boost::json::object> back = jwt_.VerifyToken(jwt_.CreateToken(claims, 3600));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  boost::json::object expected = claims;
  // The one difference after the round trip is the added `exp`, 1700000000 + 3600.
  expected["exp"] = 1700003600.0;
  EXPECT_EQ(*back, expected);
}

// The standard output of `command` when it exits with status 0.
std::optional<std::string> run(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // pclose waits for the command and returns its wait status, which is zero just for a normal exit
  // with status 0. Any other ending discards the output already read.
  if (pclose(pipe) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Runs Python's JWT library, which CI installs (Debian package python3-jwt). The token and the
// secret below hold only characters that need no quoting in the shell.
TEST(JWTUtilInteropTest, AgreesWithPythonJwt) {
  // A missing library skips the test instead of failing it, so the suite still runs on machines
  // without it.
  if (!run("/usr/bin/python3 -c 'import jwt' 2>/dev/null")) {
    GTEST_SKIP() << "/usr/bin/python3 cannot import jwt (install python3-jwt)";
  }
  const std::string secret = "s3cret-Key_42";
  // Python checks `exp` against the real clock, so a token issued at kIssuedAt would have expired.
  // The time is read once and frozen, which keeps now + 3600 exact in the comparisons below.
  const int64_t now = JWTUtil::SystemUnixSeconds();
  const JWTUtil jwt(secret, [now] { return now; });

  const std::string ours = jwt.CreateToken(adminClaims(), 3600);
  // Python raises an exception when it refuses a token, which ends it with a nonzero status and
  // makes run return nullopt. Sorted keys and tight separators make its output comparable as plain
  // text.
  const std::optional<std::string> decoded =
      run("/usr/bin/python3 -c 'import json, sys, jwt; print(json.dumps(jwt.decode(sys.argv[1], "
          "sys.argv[2], algorithms=[\"HS256\"]), sort_keys=True, separators=(\",\", \":\")))' " +
          ours + " " + secret);
  ASSERT_TRUE(decoded.has_value()) << "python3-jwt refused " << ours;
  EXPECT_EQ(*decoded, R"({"exp":)" + std::to_string(now + 3600) + R"(,"is_admin":true})");

  const std::optional<std::string> theirs =
      run("/usr/bin/python3 -c 'import sys, jwt; print(jwt.encode({\"exp\": int(sys.argv[1]), "
          "\"is_admin\": True}, sys.argv[2], algorithm=\"HS256\"))' " +
          std::to_string(now + 3600) + " " + secret);
  ASSERT_TRUE(theirs.has_value());
  const Result<boost::json::object> claims = jwt.VerifyToken(*theirs);
  ASSERT_TRUE(claims.has_value()) << claims.error().message;
  EXPECT_EQ(claims->at("exp"), static_cast<double>(now + 3600));
  // HMAC gives the same signature for the same key and text, so equality here means both sides
  // wrote identical header and payload bytes. The Python dictionary lists `exp` before `is_admin`
  // to match the sorted order of CreateToken.
  EXPECT_EQ(*theirs, ours);
}

// A secret read at every use: a token signed before the secret changed is refused at once, and
// new tokens are signed with the new one.
TEST_F(JWTUtilTest, FollowsASecretThatChanges) {
  std::string secret = "first-password";
  // The secret is captured by reference, so the assignment further down changes what `jwt` reads;
  // the string must outlive `jwt`.
  const JWTUtil jwt([&secret] { return secret; }, [this] { return now_; });
  const std::string before = jwt.CreateTokenDefault(adminClaims());
  ASSERT_TRUE(jwt.VerifyToken(before).has_value());

  secret = "second-password";
  // The clock has not moved since `before` was accepted, so the changed secret alone accounts for
  // the refusal.
  const Result<boost::json::object> refused = jwt.VerifyToken(before);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "无效的签名");
  const std::string after = jwt.CreateTokenDefault(adminClaims());
  EXPECT_TRUE(jwt.VerifyToken(after).has_value());
  // A fixed-secret JWTUtil with the same claims and time must produce the same token, which shows
  // that nothing of the first secret lingers.
  EXPECT_EQ(after,
            JWTUtil("second-password", [this] { return now_; }).CreateTokenDefault(adminClaims()));
  EXPECT_EQ(jwt.Secret(), "second-password");
}

}  // namespace
}  // namespace stashly
