/*
 * Tests the request guards against a real settings store and hand-built requests, on both database
 * engines. The fixture supplies settings, a token signer with a frozen clock and a body that fails
 * the test if it is read. Most tests are tables whose rows become requests through Make, with the
 * expected status or address beside them. The permission tests cover the header's form, the
 * token's claims and the secret in force; the last test covers how the client address is chosen
 * from the peer and the proxy headers.
 */
#include "handlers/guards.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "config/app_settings.h"
#include "config/trusted_proxies.h"
#include "models/schema.h"
#include "models/test_database.h"
#include "utils/jwt_util.h"

namespace stashly {
namespace {

// A body that is never there: the guards must not read one.
class NoBody final : public BodySource {
 public:
  boost::asio::awaitable<Result<std::string_view>> Next() override {
    // ADD_FAILURE records the failure without leaving the function, so the coroutine can still
    // return a value.
    ADD_FAILURE() << "a guard read the body";
    co_return std::string_view{};
  }
  std::optional<uint64_t> Length() const override { return 0; }
};

// The fixture's tokens are signed and checked at this same instant, so only their lifetime decides
// expiry: 86400 is still valid, -1 is already over.
constexpr int64_t kNow = 1'700'000'000;

class GuardsTest : public OnBothEngines<TempDatabaseTest> {
 protected:
  void SetUp() override {
    TempDatabaseTest::SetUp();
    // The schema has to exist before LoadConfig reads the settings. A fatal failure in SetUp also
    // keeps GoogleTest from running the test body.
    ASSERT_TRUE(MigrateSchema(db()).has_value());
    // Built here and not in the member list because db() is ready only after the base SetUp. The
    // password equals the secret of jwt_, so both describe the same administrator.
    settings_.emplace(db(), "secret-password");
    settings_->LoadConfig();
  }

  // The peer matters only to resolveIP; the permission guards never look at it. The default is an
  // address that neither proxy list below trusts.
  Request Make(std::vector<std::pair<std::string, std::string>> headers,
               const char* peer = "203.0.113.7") {
    return Request(Request::Head{.method = "POST",
                                 .target = "/share/text/",
                                 .path = "/share/text/",
                                 .headers = std::move(headers),
                                 .peer = boost::asio::ip::make_address(peer)},
                   body_, limits_);
  }

  // The defaults give a token that jwt_ accepts; changing the lifetime or the secret gives one
  // that it must refuse.
  std::string Token(const boost::json::object& claims, int64_t lifetime = 86400,
                    const char* secret = "secret-password") const {
    return JWTUtil(secret, [] { return kNow; }).CreateToken(claims, lifetime);
  }

  NoBody body_;
  BodyLimits limits_;
  std::optional<AppSettings> settings_;
  // Its secret is fixed, so unlike the signer from AdminJWTUtil it does not follow a changed
  // password.
  const JWTUtil jwt_{"secret-password", [] { return kNow; }};
};

INSTANTIATE_ON_BOTH_ENGINES(GuardsTest);

struct GuardCase {
  const char* name;
  std::string authorization;  // empty: no header at all
  int refusal;                // 0: admitted
};

std::vector<std::pair<std::string, std::string>> Headers(const std::string& authorization) {
  // Tells a missing header from one without a token: "Bearer " is not empty, so it is still sent
  // as a header.
  if (authorization.empty()) return {};
  return {{"Authorization", authorization}};
}

// The settings are left as loaded, so this also pins down that guest uploads are open by default.
// Even a broken token must not cause a refusal then.
TEST_P(GuardsTest, UploadGuardWithGuestUploadsOpenLooksAtNoHeader) {
  for (const std::string authorization : {"", "Bearer not.a.token", "Basic abc"}) {
    SCOPED_TRACE(authorization);
    EXPECT_FALSE(checkUploadPermission(Make(Headers(authorization)), *settings_, jwt_));
  }
}

TEST_P(GuardsTest, UploadGuardWithGuestUploadsClosed) {
  // With this off, checkUploadPermission goes past its first return and starts to read the
  // Authorization header.
  settings_->UpdateConfig({{"openUpload", 0}});
  const std::string admin = Token({{"is_admin", true}});
  // The prefix decides between the two refusals. Unless the header starts with exactly "Bearer ",
  // case and space included, the answer is 403. After that prefix every fault is a 401: "Bearer  "
  // with two spaces matches, but leaves a space at the front of the token. The text "true" fails
  // because is_admin must be a JSON boolean.
  const GuardCase cases[] = {
      {"NoHeader", "", 403},
      {"BasicScheme", "Basic YWRtaW46YWRtaW4=", 403},
      {"LowerCaseBearer", "bearer " + admin, 403},
      {"BearerWithoutSpace", "Bearer" + admin, 403},
      {"BearerAndNothing", "Bearer ", 401},
      {"Garbage", "Bearer abc", 401},
      {"ValidAdmin", "Bearer " + admin, 0},
      {"NoIsAdmin", "Bearer " + Token({{"user", "x"}}), 401},
      {"IsAdminFalse", "Bearer " + Token({{"is_admin", false}}), 401},
      {"IsAdminText", "Bearer " + Token({{"is_admin", "true"}}), 401},
      {"OtherSecret", "Bearer " + Token({{"is_admin", true}}, 86400, "other"), 401},
      {"Expired", "Bearer " + Token({{"is_admin", true}}, -1), 401},
      {"ExtraSpaceKept", "Bearer  " + admin, 401},
  };
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Reply> refusal =
        checkUploadPermission(Make(Headers(c.authorization)), *settings_, jwt_);
    // Fatal on purpose: past this line the row's expectation and the optional agree, so the
    // dereferences below the `continue` are valid.
    ASSERT_EQ(refusal.has_value(), c.refusal != 0);
    if (!refusal) continue;
    EXPECT_EQ(refusal->status, c.refusal);
    EXPECT_EQ(refusal->body,
              c.refusal == 403
                  ? R"({"code":403,"message":"本站未开启游客上传，如需上传请先登录后台"})"
                  : R"({"code":401,"message":"未授权或授权校验失败"})");
  }
}

// Unlike the upload guard, this one answers 401 even when the header is missing or uses another
// scheme.
TEST_P(GuardsTest, AdminGuardRefusesEverythingButAnAdminTokenWith401) {
  const std::string admin = Token({{"is_admin", true}});
  const GuardCase cases[] = {
      {"NoHeader", "", 401},
      {"BasicScheme", "Basic YWRtaW46YWRtaW4=", 401},
      {"BearerAndNothing", "Bearer ", 401},
      {"Expired", "Bearer " + Token({{"is_admin", true}}, -1), 401},
      {"NoIsAdmin", "Bearer " + Token({}), 401},
      {"ValidAdmin", "Bearer " + admin, 0},
  };
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Reply> refusal = checkAdminPermission(Make(Headers(c.authorization)), jwt_);
    ASSERT_EQ(refusal.has_value(), c.refusal != 0);
    if (refusal) {
      // One body fits every refused row, so c.refusal serves here only to say whether a refusal is
      // expected.
      EXPECT_EQ(refusal->body, R"({"code":401,"message":"未授权或授权校验失败"})");
    }
  }
}

// Anyone can sign a token with an empty secret: both guards refuse every token then.
TEST_P(GuardsTest, NoTokenPassesUnderAnEmptySecret) {
  settings_->UpdateConfig({{"openUpload", 0}});
  // Signer and checker share the empty secret and the clock, and the claim is right, so it is the
  // empty-secret check in IsAdminToken that must refuse the token.
  const JWTUtil empty("", [] { return kNow; });
  const std::string token = "Bearer " + empty.CreateTokenDefault({{"is_admin", true}});
  const std::optional<Reply> admin = checkAdminPermission(Make(Headers(token)), empty);
  ASSERT_TRUE(admin.has_value());
  EXPECT_EQ(admin->status, 401);
  const std::optional<Reply> upload =
      checkUploadPermission(Make(Headers(token)), *settings_, empty);
  ASSERT_TRUE(upload.has_value());
  EXPECT_EQ(upload->status, 401);
}

// The signer of the handlers reads the password at each use: once it is changed, every token
// signed with the old one is refused by both guards, and tokens signed after the change pass.
TEST_P(GuardsTest, TokensFollowTheAdministratorPasswordInForce) {
  settings_->UpdateConfig({{"openUpload", 0}});
  const JWTUtil jwt = AdminJWTUtil(*settings_);
  const std::string before = "Bearer " + jwt.CreateTokenDefault({{"is_admin", true}});
  // Signed by a separate JWTUtil with the current password, so it passes until the password
  // changes. Its lifetime of 3 * 365 * 86400 = 94,608,000 seconds rules out expiry as the cause of
  // the later refusal.
  const std::string forged =
      "Bearer " +
      JWTUtil("secret-password").CreateToken({{"is_admin", true}}, int64_t{3} * 365 * 86400);
  // Both tokens must pass first; otherwise the 401s after the change would prove nothing about the
  // password.
  EXPECT_FALSE(checkAdminPermission(Make(Headers(before)), jwt));
  EXPECT_FALSE(checkUploadPermission(Make(Headers(forged)), *settings_, jwt));

  // `jwt` is not rebuilt after this: the same object has to pick up the new secret, both for
  // signing `after` and for checking all three tokens.
  settings_->UpdateConfig({{"admin_token", "new-password"}});
  const std::string after = "Bearer " + jwt.CreateTokenDefault({{"is_admin", true}});
  const GuardCase cases[] = {
      {"SignedBeforeTheChange", before, 401},
      {"SignedWithTheOldPassword", forged, 401},
      {"SignedAfterTheChange", after, 0},
  };
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Reply> admin = checkAdminPermission(Make(Headers(c.authorization)), jwt);
    const std::optional<Reply> upload =
        checkUploadPermission(Make(Headers(c.authorization)), *settings_, jwt);
    // An admitted request counts as 0, as in GuardCase, so one comparison covers both outcomes.
    EXPECT_EQ(admin ? admin->status : 0, c.refusal);
    EXPECT_EQ(upload ? upload->status : 0, c.refusal);
  }
}

TEST_P(GuardsTest, ResolveIpBelievesOnlyWhatTrustedProxiesAdded) {
  const Result<TrustedProxies> custom = TrustedProxies::Parse("10.0.0.0/8");
  ASSERT_TRUE(custom.has_value());
  const TrustedProxies loopback;
  struct Case {
    const char* name;
    const TrustedProxies* proxies;
    const char* peer;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* key;
  };
  const Case cases[] = {
      {"RealIpAlone", &loopback, "127.0.0.1", {{"X-Real-IP", "198.51.100.1"}}, "198.51.100.1"},
      {"ForwardedForAlone",
       &loopback,
       "::1",
       {{"X-Forwarded-For", "198.51.100.2"}},
       "198.51.100.2"},
      // A proxy that appends to X-Forwarded-For passes on a client's own X-Real-IP.
      {"ForwardedForBeforeRealIp",
       &loopback,
       "127.0.0.1",
       {{"X-Forwarded-For", "198.51.100.2"}, {"X-Real-IP", "198.51.100.1"}},
       "198.51.100.2"},
      {"EntriesTheClientWroteAreIgnored",
       &loopback,
       "127.0.0.1",
       {{"X-Forwarded-For", "203.0.113.9, 192.0.2.1, 198.51.100.2"}},
       "198.51.100.2"},
      {"TrustedHopsAreSkipped",
       &*custom,
       "10.1.2.3",
       {{"X-Forwarded-For", "203.0.113.9, 198.51.100.7, 10.0.0.5,10.0.0.9"}},
       "198.51.100.7"},
      {"LaterHeaderLinesComeLast",
       &loopback,
       "127.0.0.1",
       {{"X-Forwarded-For", "198.51.100.3"}, {"x-forwarded-for", "203.0.113.9, 198.51.100.4"}},
       "198.51.100.4"},
      {"EmptyEntriesAndSpaces",
       &loopback,
       "127.0.0.1",
       {{"X-Forwarded-For", "203.0.113.9 , \t198.51.100.2 ,  ,"}},
       "198.51.100.2"},
      {"PortsAndBrackets",
       &loopback,
       "127.0.0.1",
       {{"X-Forwarded-For", "198.51.100.2, [2001:db8::1]:4711"}},
       "2001:db8::1"},
      {"Ipv4WithPort",
       &loopback,
       "127.0.0.1",
       {{"X-Forwarded-For", "198.51.100.4:8080"}},
       "198.51.100.4"},
      {"JunkWhereTheProxyShouldHaveWritten",
       &loopback,
       "127.0.0.1",
       {{"X-Forwarded-For", "198.51.100.2, junk"}, {"X-Real-IP", "198.51.100.1"}},
       "198.51.100.1"},
      {"OnlyTrustedEntries",
       &loopback,
       "127.0.0.1",
       {{"X-Forwarded-For", "127.0.0.5, ::1"}},
       "127.0.0.1"},
      {"RealIpNotAnAddress", &loopback, "127.0.0.1", {{"X-Real-IP", "hello"}}, "127.0.0.1"},
      {"RealIpWithPort", &loopback, "127.0.0.1", {{"X-Real-IP", "198.51.100.1:80"}}, "127.0.0.1"},
      {"RealIpPerRequestJunk", &loopback, "127.0.0.1", {{"X-Real-IP", "x-1234"}}, "127.0.0.1"},
      {"Ipv6Canonical", &loopback, "127.0.0.1", {{"X-Real-IP", "2001:DB8:0:0::1"}}, "2001:db8::1"},
      {"MappedIpv4",
       &loopback,
       "127.0.0.1",
       {{"X-Real-IP", "::ffff:198.51.100.5"}},
       "198.51.100.5"},
      {"UntrustedPeerKeyedByItself",
       &loopback,
       "203.0.113.7",
       {{"X-Real-IP", "198.51.100.1"}, {"X-Forwarded-For", "198.51.100.2"}},
       "203.0.113.7"},
      {"TrustedPeerWithoutHeaders", &loopback, "::1", {}, "::1"},
      {"LoopbackNotInConfiguredList",
       &*custom,
       "127.0.0.1",
       {{"X-Real-IP", "198.51.100.9"}},
       "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is compared as text, so the canonical spelling counts too: 2001:DB8:0:0::1 has to
    // come back as 2001:db8::1.
    EXPECT_EQ(resolveIP(Make(c.headers, c.peer), *c.proxies), c.key);
  }
}

}  // namespace
}  // namespace stashly
