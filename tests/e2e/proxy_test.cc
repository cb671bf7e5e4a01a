// The program behind nginx, configured by the README's recipe as it stands there (only the two
// addresses change): the limiter sees the client that nginx saw, an upload in chunks and a large
// download pass through, and a redirect keeps the prefix that nginx sends.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http_client.h"
#include "nginx_process.h"
#include "server_process.h"
#include "temp_dir.h"

namespace stashly::testing {
namespace {

using ::testing::StartsWith;

constexpr size_t kMiB = 1024 * 1024;

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The bodies of the README's ```nginx blocks, in order.
std::vector<std::string> NginxBlocks(const std::string& readme) {
  std::vector<std::string> blocks;
  const std::string open = "```nginx\n";
  for (size_t at = readme.find(open); at != std::string::npos; at = readme.find(open, at)) {
    at += open.size();
    const size_t end = readme.find("```", at);
    if (end == std::string::npos) break;
    blocks.push_back(readme.substr(at, end - at));
    at = end;
  }
  return blocks;
}

// Replaces the one occurrence of `from` in `text`; false when there is not exactly one.
bool ReplaceOnce(std::string& text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) return false;
  text.replace(at, from.size(), to);
  return true;
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // nginx connects from 127.0.0.1; the clients of these tests come from other loopback
    // addresses, as clients on the internet would from theirs.
    server_.emplace(dir_.path(),
                    std::map<std::string, std::string>{{"STASHLY_TRUSTED_PROXIES", "127.0.0.1"}});
    std::string error;
    ASSERT_TRUE(
        server_->StartWithSettings(R"({"uploadSize":)" + std::to_string(64 * kMiB) + "}", &error))
        << error;

    const std::vector<std::string> blocks = NginxBlocks(ReadFile(STASHLY_README));
    ASSERT_EQ(blocks.size(), 2u) << "the README's nginx recipe: a site and a location";
    std::string site = blocks[0];
    port_ = FreePortBelowTheEphemeralRange();
    ASSERT_TRUE(ReplaceOnce(site, "server 127.0.0.1:29344;",
                            "server 127.0.0.1:" + std::to_string(server_->port()) + ";"));
    ASSERT_TRUE(ReplaceOnce(site, "listen 80;", "listen 127.0.0.1:" + std::to_string(port_) + ";"));
    // The location for the API under a path goes into the same server block.
    const size_t last_brace = site.rfind('}');
    ASSERT_NE(last_brace, std::string::npos);
    site.insert(last_brace, blocks[1]);
    std::filesystem::create_directory(dir_.path() / "nginx");
    nginx_.emplace(dir_.path() / "nginx", site);
    ASSERT_TRUE(nginx_->Start(port_, &error)) << error;
  }

  HttpResponse Json(HttpClient& client, const std::string& target, const std::string& body,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return client.Send({.method = "POST", .target = target, .headers = headers, .body = body});
  }

  TempDir dir_;
  std::optional<ServerProcess> server_;
  std::optional<NginxProcess> nginx_;
  uint16_t port_ = 0;
};

TEST_F(ProxyTest, TheLimiterCountsTheClientThatNginxSaw) {
  HttpClient first(port_, "127.0.0.2");
  HttpClient second(port_, "127.0.0.3");
  const HttpResponse shared =
      second.Send({.method = "POST",
                   .target = "/share/text/",
                   .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                   .body = "text=behind&expire_style=day&expire_value=1"});
  ASSERT_EQ(shared.status, 200) << shared.body;
  const std::string code(Detail(shared).at("code").as_string());

  // One wrong code shuts the first client out, whatever it claims to be afterwards...
  EXPECT_EQ(Json(first, "/share/select/", R"({"code":"00000"})").status, 404);
  EXPECT_EQ(Json(first, "/share/select/", R"({"code":")" + code + R"("})",
                 {{"X-Real-IP", "198.51.100.9"}, {"X-Forwarded-For", "198.51.100.9"}})
                .status,
            423);
  // ...and only that client: behind one proxy, every client keeps its own allowance.
  const HttpResponse found = Json(second, "/share/select/", R"({"code":")" + code + R"("})");
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(Detail(found).at("text").as_string(), "behind");
  // The request log names the client, not the proxy.
  EXPECT_TRUE(server_->WaitForStdout("127.0.0.2")) << server_->Stdout();
  EXPECT_TRUE(server_->WaitForStdout("127.0.0.3")) << server_->Stdout();
}

TEST_F(ProxyTest, AnUploadInChunksAndALargeDownloadPassThrough) {
  HttpClient client(port_, "127.0.0.4");
  // A body sent with chunked transfer coding is streamed on, not refused for lacking a length.
  const auto piece = [](const std::string& bytes) {
    std::ostringstream framed;
    framed << std::hex << bytes.size() << "\r\n" << bytes << "\r\n";
    return framed.str();
  };
  const std::string streamed = RawExchange(
      port_,
      "POST /share/text/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n\r\n" +
          piece("text=flow") + piece("&expire_style=day&expire_value=1") + "0\r\n\r\n");
  EXPECT_THAT(streamed, StartsWith("HTTP/1.1 200"));

  const size_t chunk = 5 * kMiB;  // what the web pages send
  const std::string content = PatternedBytes(7 * chunk + 12345);
  const HttpResponse opened =
      Json(client, "/chunk/upload/init/",
           R"({"file_name":"big.bin","chunk_size":)" + std::to_string(chunk) + R"(,"file_size":)" +
               std::to_string(content.size()) + R"(,"file_hash":"fp-big"})");
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string id(Detail(opened).at("upload_id").as_string());
  for (size_t i = 0; i * chunk < content.size(); ++i) {
    const auto [type, body] = HttpClient::Multipart(
        {{.name = "chunk", .value = content.substr(i * chunk, chunk), .filename = "blob"}});
    const HttpResponse sent =
        client.Send({.method = "POST",
                     .target = "/chunk/upload/chunk/" + id + "/" + std::to_string(i),
                     .headers = {{"Content-Type", type}},
                     .body = body});
    ASSERT_EQ(sent.status, 200) << i << ": " << sent.body;
  }
  const HttpResponse done =
      Json(client, "/chunk/upload/complete/" + id, R"({"expire_value":1,"expire_style":"day"})");
  ASSERT_EQ(done.status, 200) << done.body;
  const std::string code(Detail(done).at("code").as_string());

  const HttpResponse selected = Json(client, "/share/select/", R"({"code":")" + code + R"("})");
  ASSERT_EQ(selected.status, 200) << selected.body;
  const HttpResponse download = client.Get(std::string(Detail(selected).at("text").as_string()));
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.Header("Content-Length"), std::to_string(content.size()));
  EXPECT_TRUE(download.body == content) << download.body.size() << " bytes came back";
}

TEST_F(ProxyTest, RedirectsKeepThePrefixThatNginxSends) {
  HttpClient client(port_, "127.0.0.5");
  const HttpResponse get = client.Get("/stashly/share/select?code=1");
  EXPECT_EQ(get.status, 301);
  EXPECT_EQ(get.Header("Location"), "/stashly/share/select/?code=1");
  const HttpResponse post =
      client.Send({.method = "POST", .target = "/stashly/admin/login/", .body = "{}"});
  EXPECT_EQ(post.status, 307);
  EXPECT_EQ(post.Header("Location"), "/stashly/admin/login");
  // Under the prefix the API answers as at the root.
  EXPECT_EQ(client.Get("/stashly/healthz").status, 200);
  // At the root, a prefix of the client's own making is not passed on.
  const HttpResponse forged = client.Send({.method = "GET",
                                           .target = "/share/select",
                                           .headers = {{"X-Forwarded-Prefix", "/elsewhere"}}});
  EXPECT_EQ(forged.status, 301);
  EXPECT_EQ(forged.Header("Location"), "/share/select/");
}

}  // namespace
}  // namespace stashly::testing
