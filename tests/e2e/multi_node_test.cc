// Two nodes of the real program on one PostgreSQL database and one data folder, with nginx
// spreading requests over both: whatever one node stores, counts or half-receives, the other
// serves, counts and finishes.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pqxx/pqxx>
#include <signal.h>

#include "http_client.h"
#include "nginx_process.h"
#include "postgres_server.h"
#include "raw_connection.h"
#include "server_process.h"
#include "temp_dir.h"

namespace stashly::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

constexpr size_t kChunk = 1536 * 1024;  // above the size at which parts go to a temporary file

std::string Tail(const std::string& text, size_t most = 6000) {
  return text.size() <= most ? text : "..." + text.substr(text.size() - most);
}

// Runs `send(i)` for i in [0, n) at once, each on a thread of its own; the statuses in order.
std::vector<int> AtOnce(int n, const std::function<HttpResponse(int)>& send) {
  std::vector<std::future<HttpResponse>> answers;
  for (int i = 0; i < n; ++i) answers.push_back(std::async(std::launch::async, send, i));
  std::vector<int> statuses;
  for (auto& answer : answers) statuses.push_back(answer.get().status);
  return statuses;
}

class MultiNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CreateTestDatabase(nullptr, &url_);
    if (HasFatalFailure() || IsSkipped()) return;
    // Both nodes run in the same working folder, so they share ./data; nginx connects from
    // 127.0.0.1, as do the clients of these tests that talk to a node directly and name the
    // client in X-Real-IP.
    for (const char* name : {"a", "b"}) {
      const std::map<std::string, std::string> env{
          {"STASHLY_DATABASE_URL", url_},
          {"STASHLY_PORT", std::to_string(FreePortBelowTheEphemeralRange())},
          {"STASHLY_TRUSTED_PROXIES", "127.0.0.1"},
          {"STASHLY_ADMIN_PASSWORD", "multi-node-password"}};
      nodes_.push_back(std::make_unique<ServerProcess>(dir_.path(), env, STASHLY_BINARY, name));
      std::string error;
      ASSERT_TRUE(nodes_.back()->Start(&error)) << "node " << name << ": " << error;
    }
    port_ = FreePortBelowTheEphemeralRange();
    const std::string site =
        "  upstream stashly {\n    server 127.0.0.1:" + std::to_string(A().port()) +
        ";\n    server 127.0.0.1:" + std::to_string(B().port()) +
        ";\n    keepalive 8;\n  }\n"
        "  server {\n    listen 127.0.0.1:" +
        std::to_string(port_) +
        ";\n    client_max_body_size 16m;\n    location / {\n      proxy_pass http://stashly;\n"
        "      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n"
        "      proxy_set_header X-Real-IP $remote_addr;\n"
        "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n    }\n  }\n";
    std::filesystem::create_directory(dir_.path() / "nginx");
    nginx_.emplace(dir_.path() / "nginx", site);
    std::string error;
    ASSERT_TRUE(nginx_->Start(port_, &error)) << error;
  }

  void TearDown() override {
    if (!HasFailure()) return;
    for (size_t i = 0; i < nodes_.size(); ++i) {
      std::cerr << "---- node "
                << "ab"[i] << " stderr:\n"
                << Tail(nodes_[i]->Stderr()) << "\n---- node "
                << "ab"[i] << " stdout:\n"
                << Tail(nodes_[i]->Stdout()) << "\n";
    }
    if (nginx_) std::cerr << "---- nginx error log:\n" << Tail(nginx_->ErrorLog()) << "\n";
  }

  ServerProcess& A() { return *nodes_[0]; }
  ServerProcess& B() { return *nodes_[1]; }

  // One row of one column from the shared database.
  int64_t SqlCount(const std::string& query) {
    pqxx::connection connection(url_);
    pqxx::nontransaction work(connection);
    return work.exec1(query)[0].as<int64_t>();
  }

  // A request from the client at `ip`, told by a trusted proxy (this test, from 127.0.0.1).
  static HttpResponse Json(uint16_t port, const std::string& target, const std::string& body,
                           const std::string& ip = "198.51.100.1") {
    HttpClient client(port);
    return client.Send({.method = "POST",
                        .target = target,
                        .headers = {{"Content-Type", "application/json"}, {"X-Real-IP", ip}},
                        .body = body});
  }

  static HttpResponse Select(uint16_t port, const std::string& code,
                             const std::string& ip = "198.51.100.2") {
    return Json(port, "/share/select/", R"({"code":")" + code + R"("})", ip);
  }

  static HttpResponse Form(uint16_t port, const std::string& target,
                           const std::vector<HttpClient::Part>& parts) {
    const auto [type, body] = HttpClient::Multipart(parts);
    HttpClient client(port);
    return client.Send({.method = "POST",
                        .target = target,
                        .headers = {{"Content-Type", type}, {"X-Real-IP", "198.51.100.3"}},
                        .body = body});
  }

  static HttpResponse Init(uint16_t port, const std::string& name, size_t size) {
    return Json(port, "/chunk/upload/init/",
                R"({"file_name":")" + name + R"(","chunk_size":)" + std::to_string(kChunk) +
                    R"(,"file_size":)" + std::to_string(size) + R"(,"file_hash":"fp-)" + name +
                    R"("})");
  }

  static HttpResponse SendChunk(uint16_t port, const std::string& id, size_t index,
                                const std::string& content) {
    return Form(
        port, "/chunk/upload/chunk/" + id + "/" + std::to_string(index),
        {{.name = "chunk", .value = content.substr(index * kChunk, kChunk), .filename = "blob"}});
  }

  // Retrieves `code` through `port` and downloads what its link names.
  static std::string Download(uint16_t port, const std::string& code) {
    const HttpResponse selected = Select(port, code);
    EXPECT_EQ(selected.status, 200) << selected.body;
    if (selected.status != 200) return "";
    const std::string link(Detail(selected).at("text").as_string());
    EXPECT_THAT(link, StartsWith("/share/download?key="));
    HttpClient client(port);
    const HttpResponse download = client.Get(link);
    EXPECT_EQ(download.status, 200);
    return download.body;
  }

  TempDir dir_;
  std::string url_;
  std::vector<std::unique_ptr<ServerProcess>> nodes_;
  std::optional<NginxProcess> nginx_;
  uint16_t port_ = 0;  // nginx
};

TEST_F(MultiNodeTest, SharesMadeOnOneNodeAreServedByTheOther) {
  const HttpResponse text = Form(A().port(), "/share/text/",
                                 {{.name = "text", .value = "从 A 到 B"},
                                  {.name = "expire_style", .value = "day"},
                                  {.name = "expire_value", .value = "1"}});
  ASSERT_EQ(text.status, 200) << text.body;
  const HttpResponse found = Select(B().port(), std::string(Detail(text).at("code").as_string()));
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(Detail(found).at("text").as_string(), "从 A 到 B");

  const std::string content = PatternedBytes(700000);
  const HttpResponse file = Form(A().port(), "/share/file/",
                                 {{.name = "expire_style", .value = "day"},
                                  {.name = "expire_value", .value = "1"},
                                  {.name = "file", .value = content, .filename = "a.bin"}});
  ASSERT_EQ(file.status, 200) << file.body;
  const std::string code(Detail(file).at("code").as_string());
  EXPECT_TRUE(Download(B().port(), code) == content);
  // And through nginx, whichever node it picks.
  EXPECT_TRUE(Download(port_, code) == content);
}

// A setting changed in node A's console, the administrator password included, is in force on node
// B within a few seconds, without a restart.
TEST_F(MultiNodeTest, SettingsChangedOnOneNodeAreInForceOnTheOther) {
  // Each sign-in from an address of its own: the wrong passwords tried while waiting must not
  // shut the address out.
  int attempts = 0;
  const auto login = [&attempts](uint16_t port, const std::string& password) -> std::string {
    ++attempts;
    const HttpResponse answer = Json(
        port, "/admin/login", boost::json::serialize(boost::json::object{{"password", password}}),
        "203.0." + std::to_string(113 + attempts / 250) + "." + std::to_string(attempts % 250));
    if (answer.status != 200) return "";
    return std::string(Detail(answer).at("token").as_string());
  };
  const auto admin = [](uint16_t port, const std::string& token, const std::string& method,
                        const std::string& target, const std::string& body = "") {
    HttpRequest request{.method = method, .target = target, .body = body};
    if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
    request.headers.emplace_back("Authorization", "Bearer " + token);
    HttpClient client(port);
    return client.Send(request);
  };
  const std::string on_a = login(A().port(), "multi-node-password");
  const std::string on_b = login(B().port(), "multi-node-password");
  ASSERT_FALSE(on_a.empty());
  ASSERT_FALSE(on_b.empty());
  ASSERT_NE(Detail(admin(B().port(), on_b, "GET", "/admin/config/get")).at("name"), "节点 A 改的");

  const HttpResponse updated =
      admin(A().port(), on_a, "PATCH", "/admin/config/update",
            R"({"admin_token":"changed-on-a-password","name":"节点 A 改的"})");
  ASSERT_EQ(updated.status, 200) << updated.body;

  // B's own token was signed with the old password, so B is asked with a fresh sign-in, which
  // only the new password passes once B has the change.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string fresh;
  while (fresh.empty() && std::chrono::steady_clock::now() < deadline) {
    fresh = login(B().port(), "changed-on-a-password");
    if (fresh.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(fresh.empty()) << "node B never took the password set on node A";
  EXPECT_EQ(Detail(admin(B().port(), fresh, "GET", "/admin/config/get")).at("name"), "节点 A 改的");
  EXPECT_TRUE(login(B().port(), "multi-node-password").empty());
}

TEST_F(MultiNodeTest, AnUploadWhoseChunksAlternateBetweenNodesCompletesOnce) {
  const std::string content = PatternedBytes(4 * kChunk + 777);
  const uint16_t ports[] = {A().port(), B().port()};
  const HttpResponse opened = Init(A().port(), "alternate.bin", content.size());
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string id(Detail(opened).at("upload_id").as_string());
  for (size_t i = 0; i * kChunk < content.size(); ++i) {
    const HttpResponse sent = SendChunk(ports[i % 2], id, i, content);
    ASSERT_EQ(sent.status, 200) << i << ": " << sent.body;
  }
  // Both nodes are asked to complete it at once: one share comes of it.
  std::vector<HttpResponse> done(2);
  {
    std::vector<std::future<void>> running;
    for (size_t n = 0; n < 2; ++n) {
      running.push_back(std::async(std::launch::async, [&, n] {
        done[n] = Json(ports[n], "/chunk/upload/complete/" + id,
                       R"({"expire_value":1,"expire_style":"day"})");
      }));
    }
  }
  const auto completed = std::count_if(done.begin(), done.end(),
                                       [](const HttpResponse& r) { return r.status == 200; });
  ASSERT_EQ(completed, 1) << done[0].body << "\n" << done[1].body;
  EXPECT_EQ(SqlCount("SELECT count(*) FROM filecodes"), 1);
  EXPECT_EQ(SqlCount("SELECT count(*) FROM uploadchunk"), 0);
  const HttpResponse& winner = done[0].status == 200 ? done[0] : done[1];
  const HttpResponse& loser = done[0].status == 200 ? done[1] : done[0];
  // The other completion waited for the upload's lock and found the session gone.
  EXPECT_EQ(loser.body, R"({"code":400,"message":"上传会话不存在"})");
  EXPECT_TRUE(Download(port_, std::string(Detail(winner).at("code").as_string())) == content);
}

TEST_F(MultiNodeTest, OneWrongGuessPerMinuteHoldsAcrossNodes) {
  // One client behind nginx guesses at once; nginx deals the guesses out to both nodes in turn.
  // Counted by each node on its own, every node would let one guess through.
  constexpr int kGuesses = 6;
  const std::vector<int> statuses = AtOnce(kGuesses, [&](int) {
    HttpClient client(port_, "127.0.0.9");
    return client.Send({.method = "POST",
                        .target = "/share/select/",
                        .headers = {{"Content-Type", "application/json"}},
                        .body = R"({"code":"00000"})"});
  });
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 404), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 423), kGuesses - 1);
  // Both nodes saw the client (the request log names it, not nginx).
  EXPECT_TRUE(A().WaitForStdout("127.0.0.9"));
  EXPECT_TRUE(B().WaitForStdout("127.0.0.9"));
}

TEST_F(MultiNodeTest, ACountedShareServesExactlyItsCountAcrossNodes) {
  const HttpResponse shared = Form(A().port(), "/share/text/",
                                   {{.name = "text", .value = "three times"},
                                    {.name = "expire_style", .value = "count"},
                                    {.name = "expire_value", .value = "3"}});
  ASSERT_EQ(shared.status, 200) << shared.body;
  const std::string code(Detail(shared).at("code").as_string());
  // Each retrieval comes from a client of its own, so that no limiter stands in the way.
  const uint16_t ports[] = {A().port(), B().port()};
  const std::vector<int> statuses = AtOnce(
      8, [&](int i) { return Select(ports[i % 2], code, "203.0.113." + std::to_string(10 + i)); });
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 3);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 404), 5);
}

TEST_F(MultiNodeTest, AnUploadCutOffByAKilledNodeIsFinishedOnTheOther) {
  const std::string content = PatternedBytes(4 * kChunk + 99);
  const HttpResponse opened = Init(A().port(), "resumed.bin", content.size());
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string id(Detail(opened).at("upload_id").as_string());
  for (size_t i = 0; i < 2; ++i) ASSERT_EQ(SendChunk(A().port(), id, i, content).status, 200);

  // The third chunk is half sent when node A dies.
  const auto [type, body] = HttpClient::Multipart(
      {{.name = "chunk", .value = content.substr(2 * kChunk, kChunk), .filename = "blob"}});
  RawConnection cut(A().port());
  ASSERT_TRUE(cut.Send(RequestHead(
      "POST", "/chunk/upload/chunk/" + id + "/2",
      "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n")));
  ASSERT_TRUE(cut.Send(body.substr(0, body.size() / 2)));
  A().Signal(SIGKILL);
  ASSERT_TRUE(A().WaitForExit(std::chrono::seconds(10)).has_value());

  // The page opens the same file again, on node B, and sends what is missing.
  const HttpResponse resumed = Init(B().port(), "resumed.bin", content.size());
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_EQ(Detail(resumed).at("upload_id").as_string(), id) << resumed.body;
  std::vector<int64_t> uploaded;
  const boost::json::value resumed_detail = Detail(resumed);
  for (const auto& index : resumed_detail.at("uploaded_chunks").as_array()) {
    uploaded.push_back(index.as_int64());
  }
  std::sort(uploaded.begin(), uploaded.end());
  EXPECT_THAT(uploaded, ElementsAre(0, 1));
  for (size_t i = 2; i * kChunk < content.size(); ++i) {
    const HttpResponse sent = SendChunk(B().port(), id, i, content);
    ASSERT_EQ(sent.status, 200) << i << ": " << sent.body;
  }
  const HttpResponse done = Json(B().port(), "/chunk/upload/complete/" + id,
                                 R"({"expire_value":1,"expire_style":"day"})");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_TRUE(Download(B().port(), std::string(Detail(done).at("code").as_string())) == content);
}

}  // namespace
}  // namespace stashly::testing
