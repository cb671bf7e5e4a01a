// Uploads that cannot be kept: refused before their bodies are read, cut off once they pass what
// the endpoint accepts, or refused while the disk is short of its reserve. Nothing of them stays
// on disk, and the server answers the next request as usual.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http_client.h"
#include "raw_connection.h"
#include "server_process.h"
#include "temp_dir.h"

namespace stashly::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "refusal-test-password";
constexpr int64_t kUploadSize = 1 << 20;  // 1.00 MB
constexpr int64_t kChunkSize = 256 << 10;
constexpr int64_t kFormOverhead = 64 << 10;
constexpr std::string_view kBoundary = "----refusalBoundary";
constexpr const char* kDiskFull = R"({"code":503,"message":"服务器磁盘空间不足，请稍后再试"})";

class UploadRefusalTest : public ::testing::Test {
 protected:
  void Start(const std::string& min_free_disk = "") {
    std::map<std::string, std::string> env{{"STASHLY_ADMIN_PASSWORD", kPassword}};
    if (!min_free_disk.empty()) env["STASHLY_MIN_FREE_DISK"] = min_free_disk;
    server_.emplace(dir_.path(), env);
    std::string error;
    ASSERT_TRUE(
        server_->StartWithSettings(R"({"uploadSize":)" + std::to_string(kUploadSize) + "}", &error))
        << error;
    client_.emplace(server_->port());
  }

  // Opens a chunked upload of `chunks` chunks of kChunkSize and answers its id.
  std::string OpenUpload(int chunks, const std::string& name) {
    const HttpResponse opened =
        client_->Send({.method = "POST",
                       .target = "/chunk/upload/init/",
                       .body = R"({"file_name":")" + name + R"(","chunk_size":)" +
                               std::to_string(kChunkSize) + R"(,"file_size":)" +
                               std::to_string(chunks * kChunkSize) + R"(,"file_hash":"h"})"});
    EXPECT_EQ(opened.status, 200) << opened.body;
    if (opened.status != 200) return "";
    return std::string(boost::json::parse(opened.body).at("detail").at("upload_id").as_string());
  }

  HttpResponse SendChunk(const std::string& id, int index) {
    const auto [type, body] = HttpClient::Multipart(
        {{.name = "chunk", .value = std::string(kChunkSize, 'c'), .filename = "blob"}});
    return client_->Send({.method = "POST",
                          .target = "/chunk/upload/chunk/" + id + "/" + std::to_string(index),
                          .headers = {{"Content-Type", type}},
                          .body = body});
  }

  // Files under data/ other than the database and the password file: uploads kept or left over,
  // spilled parts under data/.uploads included.
  std::vector<std::string> StoredFiles() const {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path() / "data")) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_regular_file() || name.starts_with("parcelhaven.db") ||
          name == "initial-admin-password") {
        continue;
      }
      files.push_back(fs::relative(entry.path(), dir_.path()).string());
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  int64_t Shares() const {
    SQLite::Database db((dir_.path() / "data" / "parcelhaven.db").string(), SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT count(*) FROM filecodes").getInt64();
  }

  // A text share from an address of its own is answered as usual.
  void ExpectServedAsUsual(const std::string& ip) {
    const HttpResponse shared = client_->Send(
        {.method = "POST",
         .target = "/share/text/",
         .headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Real-IP", ip}},
         .body = "text=still+here"});
    EXPECT_EQ(shared.status, 200) << shared.body;
  }

  TempDir dir_;
  std::optional<ServerProcess> server_;
  std::optional<HttpClient> client_;
};

std::string MultipartHead(std::string_view target, std::string_view length_header) {
  return RequestHead("POST", target,
                     "Content-Type: multipart/form-data; boundary=" + std::string(kBoundary) +
                         "\r\n" + std::string(length_header));
}

// The start of a multipart body whose file part `name` never ends.
std::string FilePartStart(std::string_view name) {
  return "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" +
         std::string(name) +
         "\"; filename=\"big.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}

std::string Chunked(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

TEST_F(UploadRefusalTest, DeclaredLengthsBeyondTheEndpointAreRefusedBeforeTheBody) {
  Start();
  const std::string id = OpenUpload(4, "a.bin");
  const int64_t chunk_bound = kChunkSize + kFormOverhead;
  struct Case {
    const char* name;
    std::string head;  // the body is never sent
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"FileOverTheUploadSize",
       MultipartHead("/share/file/", "Content-Length: " + std::to_string(1LL << 40) + "\r\n"), 403,
       R"({"code":403,"message":"大小超过限制,最大为1.00 MB"})"},
      {"FileJustOverTheBound",
       MultipartHead("/share/file/",
                     "Content-Length: " + std::to_string(kUploadSize + kFormOverhead + 1) + "\r\n"),
       403, R"({"code":403,"message":"大小超过限制,最大为1.00 MB"})"},
      {"FileAwaitingContinue",
       MultipartHead("/share/file/", "Content-Length: 1073741824\r\nExpect: 100-continue\r\n"), 403,
       R"({"code":403,"message":"大小超过限制,最大为1.00 MB"})"},
      {"TextOverItsBound",
       RequestHead(
           "POST", "/share/text/",
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 67108864\r\n"),
       403, R"({"code":403,"message":"内容过多,建议采用文件形式"})"},
      {"ChunkJustOverTheBound",
       MultipartHead("/chunk/upload/chunk/" + id + "/0",
                     "Content-Length: " + std::to_string(chunk_bound + 1) + "\r\n"),
       400,
       R"({"code":400,"message":"分片大小超过声明值: 最大 262144, 实际 )" +
           std::to_string(chunk_bound + 1) + R"("})"},
      {"ChunkOfAnUnknownUpload",
       MultipartHead("/chunk/upload/chunk/" + std::string(32, 'f') + "/0",
                     "Content-Length: 1073741824\r\n"),
       400, R"({"code":400,"message":"上传会话不存在: record not found"})"},
      {"ChunkIndexOutOfRange",
       MultipartHead("/chunk/upload/chunk/" + id + "/4", "Content-Length: 1073741824\r\n"), 400,
       R"({"code":400,"message":"无效的分片索引"})"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(server_->port());
    ASSERT_TRUE(connection.Send(c.head));
    const std::optional<HttpResponse> answer = connection.ReadResponse();
    ASSERT_TRUE(answer.has_value()) << "no answer without the body";
    EXPECT_EQ(answer->status, c.status);  // never an interim 100 Continue
    EXPECT_EQ(answer->body, c.body);
    EXPECT_EQ(answer->Header("Connection"), "close");
    EXPECT_TRUE(connection.WaitClosed()) << "the connection stays open for the unread body";
    EXPECT_THAT(StoredFiles(), ::testing::IsEmpty());
    ExpectServedAsUsual("198.51.100." + std::to_string(++n));
  }
}

TEST_F(UploadRefusalTest, BodiesOfUnknownLengthAreCutOffOnceTheyPassTheBound) {
  Start();
  const std::string id = OpenUpload(4, "b.bin");
  const int64_t chunk_bound = kChunkSize + kFormOverhead;
  struct Case {
    const char* name;
    std::string head;
    std::string start;  // the body's beginning; filler follows, and the body never ends
    int64_t send;       // bytes of filler sent; well past the bound, so that more is left unread
                        // than the server drains to keep a connection
    std::string body;
  };
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const Case cases[] = {
      {"File", MultipartHead("/share/file/", chunked), FilePartStart("file"),
       kUploadSize + kFormOverhead + (1 << 20),
       R"({"code":403,"message":"大小超过限制,最大为1.00 MB"})"},
      {"Chunk", MultipartHead("/chunk/upload/chunk/" + id + "/1", chunked), FilePartStart("chunk"),
       chunk_bound + (1 << 20),
       R"({"code":400,"message":"分片大小超过声明值: 最大 262144, 实际 )" +
           std::to_string(chunk_bound + 1) + R"("})"},
      {"Text",
       RequestHead("POST", "/share/text/",
                   "Content-Type: application/x-www-form-urlencoded\r\n" + chunked),
       "text=", 2 << 20, R"({"code":403,"message":"内容过多,建议采用文件形式"})"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(server_->port());
    ASSERT_TRUE(connection.Send(c.head));
    // The answer is read while the body is still being sent, so that a server that stops
    // reading cannot block the sender and the answer is not lost to a reset.
    std::thread sender([&connection, &c] {
      if (!connection.Send(Chunked(c.start))) return;
      const std::string filler(16 << 10, 'f');
      for (int64_t sent = 0; sent < c.send; sent += static_cast<int64_t>(filler.size())) {
        if (!connection.Send(Chunked(filler))) return;
      }
    });
    const std::optional<HttpResponse> answer = connection.ReadResponse();
    sender.join();
    ASSERT_TRUE(answer.has_value()) << "no answer before the body ended";
    EXPECT_EQ(answer->body, c.body);
    EXPECT_TRUE(connection.WaitClosed());
    EXPECT_THAT(StoredFiles(), ::testing::IsEmpty());
    ExpectServedAsUsual("198.51.100." + std::to_string(++n));
  }
}

TEST_F(UploadRefusalTest, FreeDiskReserveRefusesNewUploadsAndStoresNothing) {
  // Sessions with their chunks, and a local file, are prepared while the reserve is small.
  Start("0");
  const std::string id = OpenUpload(2, "c.bin");
  ASSERT_EQ(SendChunk(id, 0).status, 200);
  ASSERT_EQ(SendChunk(id, 1).status, 200);
  const std::string second = OpenUpload(2, "d.bin");
  fs::create_directories(dir_.path() / "data" / "local");
  std::ofstream(dir_.path() / "data" / "local" / "kept.txt") << "local";
  std::vector<std::string> before = StoredFiles();
  // The merge that ran ahead of the open upload is a leftover once the process is gone, and the
  // start-up sweep removes it.
  std::erase_if(before, [](const std::string& file) { return file.ends_with(".merging"); });
  server_->Kill();

  // A reserve far above any disk's free space.
  Start("9223372036854775807");
  const HttpResponse login =
      client_->Send({.method = "POST",
                     .target = "/admin/login",
                     .body = std::string(R"({"password":")") + kPassword + R"("})"});
  ASSERT_EQ(login.status, 200);
  const std::string token =
      "Bearer " + std::string(boost::json::parse(login.body).at("detail").at("token").as_string());
  const auto [type, file_body] =
      HttpClient::Multipart({{.name = "file", .value = "tiny", .filename = "t.txt"}});
  const auto [chunk_type, chunk_body] =
      HttpClient::Multipart({{.name = "chunk", .value = "tiny", .filename = "blob"}});
  struct Case {
    const char* name;
    HttpRequest request;
  };
  const Case cases[] = {
      {"FileShare",
       {.method = "POST",
        .target = "/share/file/",
        .headers = {{"Content-Type", type}},
        .body = file_body}},
      {"ChunkedUploadOpening",
       {.method = "POST",
        .target = "/chunk/upload/init/",
        .body = R"({"file_name":"e.bin","chunk_size":4,"file_size":4,"file_hash":"e"})"}},
      {"Chunk",
       {.method = "POST",
        .target = "/chunk/upload/chunk/" + second + "/0",
        .headers = {{"Content-Type", chunk_type}},
        .body = chunk_body}},
      {"Completion",
       {.method = "POST",
        .target = "/chunk/upload/complete/" + id,
        .body = R"({"expire_value":1,"expire_style":"day"})"}},
      {"LocalShare",
       {.method = "POST",
        .target = "/admin/local/share",
        .headers = {{"Authorization", token}},
        .body = R"({"filename":"kept.txt","expire_value":1,"expire_style":"day"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client_->Send(c.request).body, kDiskFull);
  }
  EXPECT_EQ(StoredFiles(), before);
  EXPECT_EQ(Shares(), 0);
  // Texts live in the database and are still taken.
  ExpectServedAsUsual("198.51.100.1");
  server_->Kill();

  // With room again the refused completion goes through: it had changed nothing.
  Start("0");
  const HttpResponse completed =
      client_->Send({.method = "POST",
                     .target = "/chunk/upload/complete/" + id,
                     .body = R"({"expire_value":1,"expire_style":"day"})"});
  EXPECT_EQ(completed.status, 200) << completed.body;
}

}  // namespace
}  // namespace stashly::testing
