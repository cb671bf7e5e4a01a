// Per-address limits under parallel requests: requests from one address that are in flight at
// the same time share the address's allowance instead of each passing the check alone. Every
// attempt waits for "100 Continue" before sending its body, so all of them have been checked
// before any of them could be counted.

#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http_client.h"
#include "raw_connection.h"
#include "server_process.h"
#include "temp_dir.h"

namespace stashly::testing {
namespace {

// Drives one running service with requests that claim chosen client addresses through X-Real-IP,
// and counts how many get past the limiter. The parallel test holds many raw connections at the
// body stage, so that admission is decided for the whole group before an outcome exists, then lets
// the admitted ones finish and probes the address again. The sequential test uses up the sign-in
// allowance of one address and checks which others are still served. Limiter state stays in the
// service for a whole test, so the order of requests matters and each parallel case uses a network
// of its own.
constexpr const char* kPassword = "race-test-password";
// Compared byte for byte with the body, so a refusal for some other reason does not pass as a
// limiter refusal.
constexpr const char* kTooMany = R"({"code":423,"message":"请求次数过多，请稍后再试"})";

// Server and client are optional because the client needs a port that is known only once the
// server has started. Members are destroyed in reverse order: client, server, then directory.
class LimiterRaceTest : public ::testing::Test {
 protected:
  void Start() {
    server_.emplace(dir_.path(),
                    std::map<std::string, std::string>{{"STASHLY_ADMIN_PASSWORD", kPassword}});
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    client_.emplace(server_->port());
  }

  HttpResponse Post(const std::string& target, const std::string& body, const std::string& ip,
                    const std::string& content_type = "application/json") {
    return client_->Send({.method = "POST",
                          .target = target,
                          .headers = {{"Content-Type", content_type}, {"X-Real-IP", ip}},
                          .body = body});
  }

  TempDir dir_;
  std::optional<ServerProcess> server_;
  std::optional<HttpClient> client_;
};

// One limited endpoint with a request that has a predictable outcome. The cases fill the fields by
// position, so their order matters.
struct RaceCase {
  const char* name;
  std::string target;
  std::string content_type;
  std::string body;
  int limit;          // attempts that may go on at once from one address
  int outcome;        // the answer each of them then gets
  bool locked_after;  // whether their outcomes shut the address out afterwards
};

TEST_F(LimiterRaceTest, ParallelAttemptsFromOneNetworkShareItsAllowance) {
  Start();
  const RaceCase cases[] = {
      {"WrongCodes", "/share/select/", "application/json", R"({"code":"00000"})", 1, 404, true},
      {"WrongPasswords", "/admin/login", "application/json", R"({"password":"guess"})", 5, 401,
       true},
      {"TextShares", "/share/text/", "application/x-www-form-urlencoded", "text=x", 10, 200, true},
      {"FailedCompletions", "/chunk/upload/complete/" + std::string(32, 'a'), "application/json",
       R"({"expire_value":1,"expire_style":"day"})", 10, 400, false},
  };
  int network = 0;
  for (const RaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every attempt comes from another address of one IPv6 /64.
    const std::string prefix = "2001:db8:" + std::to_string(++network) + ":1::";
    // Six more than the limit: WrongCodes makes 7 attempts with 1 admitted, TextShares 16 with 10
    // admitted, and each case expects 6 refusals.
    const int attempts = c.limit + 6;
    // Owns the connections until the case ends, which keeps the plain pointers in admitted valid.
    std::vector<std::unique_ptr<RawConnection>> connections;
    // Sends all the heads before reading an answer, so the attempts are pending together. Reading
    // inside this loop would make them sequential.
    for (int i = 0; i < attempts; ++i) {
      connections.push_back(std::make_unique<RawConnection>(server_->port()));
      ASSERT_TRUE(connections.back()->Send(RequestHead(
          "POST", c.target,
          "Content-Type: " + c.content_type + "\r\nContent-Length: " +
              std::to_string(c.body.size()) + "\r\nExpect: 100-continue\r\nX-Real-IP: " + prefix +
              std::to_string(i + 1) + "\r\n")));
    }
    std::vector<RawConnection*> admitted;
    int refused = 0;
    for (const std::unique_ptr<RawConnection>& connection : connections) {
      // The first answer decides: 100 means admitted and waiting for the body, anything else is
      // final and must be the refusal. No body is sent until this loop has heard from every
      // connection.
      const std::optional<HttpResponse> first = connection->ReadResponse();
      ASSERT_TRUE(first.has_value());
      if (first->status == 100) {
        admitted.push_back(connection.get());
        continue;
      }
      EXPECT_EQ(first->body, kTooMany);
      ++refused;
    }
    EXPECT_EQ(static_cast<int>(admitted.size()), c.limit);
    EXPECT_EQ(refused, attempts - c.limit);
    for (RawConnection* connection : admitted) {
      ASSERT_TRUE(connection->Send(c.body));
      const std::optional<HttpResponse> answer = connection->ReadResponse();
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->status, c.outcome) << answer->body;
    }
    // The host part ffff was not used by an attempt, so a refusal here shows that the count
    // belongs to the /64 and not to the single address. Where locked_after is false, the request
    // gets its ordinary outcome again.
    const HttpResponse again = Post(c.target, c.body, prefix + "ffff", c.content_type);
    EXPECT_EQ(again.status, c.locked_after ? 423 : c.outcome) << again.body;
    // Another network is not affected.
    const HttpResponse other =
        Post(c.target, c.body, "2001:db8:ff:" + std::to_string(network) + "::1", c.content_type);
    // The third group is ff here and 1 to 4 in the attempts, so this address lies outside every
    // network used above.
    EXPECT_EQ(other.status, c.outcome) << other.body;
  }
}

TEST_F(LimiterRaceTest, SignInGuessesAreLimitedPerAddressOnly) {
  Start();
  const std::string right = std::string(R"({"password":")") + kPassword + R"("})";
  // Five wrong guesses use up the allowance, and each still gets the ordinary 401; the lock shows
  // from the sixth request on.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Post("/admin/login", R"({"password":"guess"})", "198.51.100.7").body,
              R"({"code":401,"message":"密码错误"})");
  }
  struct Case {
    const char* name;
    std::string ip;
    std::string body;
    int status;
  };
  // Run in this order against the state left by the guesses. The locked address is refused even
  // with the right password, while its direct neighbour gets in, so IPv4 addresses are counted
  // singly, unlike the IPv6 /64 above. One wrong guess from a third address does not block its
  // next sign-in.
  const Case cases[] = {
      {"SixthGuess", "198.51.100.7", R"({"password":"guess"})", 423},
      {"RightPasswordFromTheGuesser", "198.51.100.7", right, 423},
      {"RightPasswordFromTheNextAddress", "198.51.100.8", right, 200},
      {"WrongPasswordFromAnotherAddress", "203.0.113.9", R"({"password":"guess"})", 401},
      {"RightPasswordFromThatAddress", "203.0.113.9", right, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse answer = Post("/admin/login", c.body, c.ip);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 423) {
      EXPECT_EQ(answer.body, kTooMany);
    }
  }
}

}  // namespace
}  // namespace stashly::testing
