// The /chunk endpoints of the real program, over loopback.

#include <chrono>
#include <filesystem>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http_client.h"
#include "server_process.h"
#include "temp_dir.h"
#include "utils/jwt_util.h"

namespace stashly::testing {
namespace {

using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

constexpr const char* kPassword = "chunk-test-password";
constexpr size_t kChunk = 1536 * 1024;  // above the size at which parts go to a temporary file

class ChunkTest : public ::testing::Test {
 protected:
  void Start(const std::string& settings = "{}") {
    std::string error;
    server_.emplace(dir_.path(),
                    std::map<std::string, std::string>{{"STASHLY_ADMIN_PASSWORD", kPassword}});
    ASSERT_TRUE(server_->StartWithSettings(settings, &error)) << error;
    client_.emplace(server_->port());
  }

  std::string DbPath() const { return (dir_.path() / "data" / "parcelhaven.db").string(); }

  int64_t Count(const std::string& table) const {
    SQLite::Database db(DbPath(), SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT count(*) FROM " + table).getInt64();
  }

  HttpResponse Json(const std::string& method, const std::string& target,
                    const std::string& body = "", const std::string& authorization = "") {
    HttpRequest request{.method = method,
                        .target = target,
                        .headers = {{"Content-Type", "application/json"}},
                        .body = body};
    if (!authorization.empty()) request.headers.emplace_back("Authorization", authorization);
    return client_->Send(request);
  }

  HttpResponse Init(const std::string& name, size_t size) {
    return Json("POST", "/chunk/upload/init/",
                R"({"file_name":")" + name + R"(","chunk_size":)" + std::to_string(kChunk) +
                    R"(,"file_size":)" + std::to_string(size) + R"(,"file_hash":"fp-)" + name +
                    R"("})");
  }

  HttpResponse SendChunk(const std::string& id, const std::string& index, const std::string& bytes,
                         const std::string& part_name = "chunk") {
    const auto [type, body] =
        HttpClient::Multipart({{.name = part_name, .value = bytes, .filename = "blob"}});
    return client_->Send({.method = "POST",
                          .target = "/chunk/upload/chunk/" + id + "/" + index,
                          .headers = {{"Content-Type", type}},
                          .body = body});
  }

  TempDir dir_;
  std::optional<ServerProcess> server_;
  std::optional<HttpClient> client_;
};

TEST_F(ChunkTest, ResumedUploadCompletesIntoADownloadableShare) {
  Start();
  const std::string content = PatternedBytes(2 * kChunk + 1000);
  const auto chunk = [&](size_t i) { return content.substr(i * kChunk, kChunk); };

  const HttpResponse opened = Init("大 文件.bin", content.size());
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string id(Detail(opened).at("upload_id").as_string());
  EXPECT_EQ(
      opened.body,
      R"({"code":200,"detail":{"chunk_size":1572864,"existed":false,"total_chunks":3,"upload_id":")" +
          id + R"(","uploaded_chunks":[]},"message":"ok"})");
  ASSERT_EQ(SendChunk(id, "0", chunk(0)).status, 200);
  const HttpResponse last = SendChunk(id, "2", chunk(2));
  ASSERT_EQ(last.status, 200) << last.body;

  // The browser crashes; a fresh page opens the same file again and sends what is missing.
  client_.emplace(server_->port());
  const HttpResponse resumed = Init("大 文件.bin", content.size());
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_EQ(Detail(resumed).at("upload_id").as_string(), id);
  std::vector<int64_t> uploaded;
  const boost::json::value resumed_detail = Detail(resumed);
  for (const auto& index : resumed_detail.at("uploaded_chunks").as_array()) {
    uploaded.push_back(index.as_int64());
  }
  EXPECT_THAT(uploaded, UnorderedElementsAre(0, 2));
  const HttpResponse status = Json("GET", "/chunk/upload/status/" + id);
  EXPECT_EQ(Detail(status).at("progress").as_double(), 2.0 / 3.0 * 100);
  ASSERT_EQ(SendChunk(id, "1", chunk(1)).status, 200);
  EXPECT_EQ(Detail(SendChunk(id, "1", "other")).at("skipped"), boost::json::value(true));

  const HttpResponse done =
      Json("POST", "/chunk/upload/complete/" + id, R"({"expire_value":1,"expire_style":"day"})");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(Detail(done).at("name").as_string(), "大 文件.bin");
  const std::string code(Detail(done).at("code").as_string());
  EXPECT_EQ(Count("uploadchunk"), 0);

  const HttpResponse selected = Json("POST", "/share/select/", R"({"code":")" + code + R"("})");
  ASSERT_EQ(selected.status, 200) << selected.body;
  EXPECT_EQ(Detail(selected).at("name").as_string(), "大_文件.bin");
  const std::string link(Detail(selected).at("text").as_string());
  ASSERT_THAT(link, StartsWith("/share/download?key="));
  const HttpResponse download = client_->Get(link);
  EXPECT_EQ(download.status, 200);
  EXPECT_TRUE(download.body == content) << download.body.size();
  SQLite::Database db(DbPath(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("SELECT is_chunked FROM filecodes").getInt(), 1);
}

TEST_F(ChunkTest, CancelRemovesTheUpload) {
  Start();
  const std::string id(Detail(Init("gone.bin", 10)).at("upload_id").as_string());
  ASSERT_EQ(SendChunk(id, "0", "0123456789").status, 200);
  const HttpResponse cancelled = Json("DELETE", "/chunk/upload/" + id);
  EXPECT_EQ(cancelled.body, R"({"code":200,"detail":"上传已取消","message":"ok"})");
  EXPECT_EQ(Count("uploadchunk"), 0);
  const HttpResponse status = Json("GET", "/chunk/upload/status/" + id);
  EXPECT_EQ(status.body, R"({"code":404,"message":"上传会话不存在"})");
  EXPECT_EQ(Detail(Init("gone.bin", 10)).at("upload_id").as_string().size(), 32u);
}

TEST_F(ChunkTest, RefusalsAnswerTheirStatus) {
  Start();
  const std::string id(Detail(Init("a.bin", 10)).at("upload_id").as_string());
  struct Case {
    const char* name;
    std::function<HttpResponse()> send;
    std::string body;
  };
  const Case cases[] = {
      {"EmptyDeclaration", [&] { return Json("POST", "/chunk/upload/init/", "{}"); },
       R"({"code":403,"message":"分片大小必须大于 0"})"},
      {"ChunkSizeAsText",
       [&] { return Json("POST", "/chunk/upload/init/", R"({"chunk_size":"5"})"); },
       R"({"code":400,"message":"参数错误"})"},
      {"NoChunkPart", [&] { return SendChunk(id, "0", "x", "file"); },
       R"({"code":400,"message":"未找到分片文件"})"},
      {"IndexOfTwentyDigits", [&] { return SendChunk(id, "99999999999999999999", "x"); },
       R"({"code":400,"message":"无效的分片索引"})"},
      {"UnknownSessionChunk", [&] { return SendChunk(std::string(32, 'f'), "0", "x"); },
       R"({"code":400,"message":"上传会话不存在: record not found"})"},
      {"UnknownCancel", [&] { return Json("DELETE", "/chunk/upload/nope"); },
       R"({"code":404,"message":"上传会话不存在"})"},
      {"Incomplete",
       [&] { return Json("POST", "/chunk/upload/complete/" + id, R"({"expire_style":"day"})"); },
       R"({"code":400,"message":"分片不完整"})"},
      {"CompletionBodyUnreadable",
       [&] { return Json("POST", "/chunk/upload/complete/" + id, "[]"); },
       R"({"code":400,"message":"参数错误"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.send().body, c.body);
  }
  // A letter index is index 0.
  EXPECT_EQ(SendChunk(id, "abc", "0123456789").status, 200);
  EXPECT_EQ(Detail(Json("GET", "/chunk/upload/status/" + id)).at("uploaded_chunks"),
            boost::json::value(boost::json::array{0}));
}

TEST_F(ChunkTest, CompletionLimiterCountsOnlySuccesses) {
  Start();
  const auto complete = [&](const std::string& name) {
    const std::string id(Detail(Init(name, 0)).at("upload_id").as_string());
    return Json("POST", "/chunk/upload/complete/" + id,
                R"({"expire_value":1,"expire_style":"hour"})");
  };
  EXPECT_EQ(Json("POST", "/chunk/upload/complete/nope", "{}").status, 400);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(complete("f" + std::to_string(i)).status, 200) << i;
  EXPECT_EQ(complete("f10").body, R"({"code":423,"message":"请求次数过多，请稍后再试"})");
}

TEST_F(ChunkTest, StartUpRunsTheExpiredShareCleanup) {
  Start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server_->Stderr().find("过期文件清理完成") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  const std::string log = server_->Stderr();
  const size_t started = log.find("开始清理过期文件...");
  ASSERT_NE(started, std::string::npos) << log;
  EXPECT_NE(log.find("过期文件清理完成，清理了 0 个文件", started), std::string::npos) << log;
  EXPECT_EQ(log.find("开始清理未完成的分片上传..."), std::string::npos);
}

TEST_F(ChunkTest, ClosedUploadsRefuseGuestsEverywhere) {
  Start(R"({"openUpload":0})");
  const std::string targets[][2] = {{"POST", "/chunk/upload/init/"},
                                    {"POST", "/chunk/upload/chunk/x/0"},
                                    {"DELETE", "/chunk/upload/x"},
                                    {"GET", "/chunk/upload/status/x"},
                                    {"POST", "/chunk/upload/complete/x"}};
  for (const auto& [method, target] : targets) {
    SCOPED_TRACE(target);
    EXPECT_EQ(Json(method, target, R"({"chunk_size":4,"file_size":4})").status, 403);
  }
  EXPECT_EQ(Count("uploadchunk"), 0);
  const std::string admin = "Bearer " + JWTUtil(kPassword).CreateTokenDefault({{"is_admin", true}});
  EXPECT_EQ(Json("POST", "/chunk/upload/init/", R"({"chunk_size":4,"file_size":4})", admin).status,
            200);
}

// A chunked share's size is the merged file's: chunks that do not add up to the declared size
// are refused, the wrong one can be sent again, and a failed merge answers no server path (the
// log keeps it).
TEST_F(ChunkTest, CompletionChecksTheMergedSizeAndAnswersNoPaths) {
  Start();
  const std::string content = PatternedBytes(kChunk + 10);
  const std::string id(Detail(Init("sized.bin", content.size())).at("upload_id").as_string());
  ASSERT_EQ(SendChunk(id, "0", content.substr(0, kChunk - 1)).status, 200);
  ASSERT_EQ(SendChunk(id, "1", content.substr(kChunk)).status, 200);
  const std::string complete = R"({"expire_value":1,"expire_style":"day"})";
  EXPECT_EQ(Json("POST", "/chunk/upload/complete/" + id, complete).body,
            R"({"code":400,"message":"文件大小与声明不符: 声明 )" + std::to_string(kChunk + 10) +
                " 字节, 实际 " + std::to_string(kChunk + 9) + R"( 字节"})");
  EXPECT_EQ(Count("filecodes"), 0);
  EXPECT_EQ(Detail(Init("sized.bin", content.size())).at("uploaded_chunks"),
            boost::json::value(boost::json::array{1}));
  ASSERT_EQ(SendChunk(id, "0", content.substr(0, kChunk)).status, 200);
  const HttpResponse done = Json("POST", "/chunk/upload/complete/" + id, complete);
  ASSERT_EQ(done.status, 200) << done.body;
  {
    SQLite::Database db(DbPath(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT size FROM filecodes").getInt64(),
              static_cast<int64_t>(content.size()));
  }

  const HttpResponse negative =
      Json("POST", "/chunk/upload/init/",
           R"({"file_name":"neg.bin","chunk_size":5,"file_size":-6,"file_hash":"n"})");
  const std::string negative_id(Detail(negative).at("upload_id").as_string());
  EXPECT_EQ(Json("POST", "/chunk/upload/complete/" + negative_id, complete).body,
            R"({"code":400,"message":"文件大小与声明不符: 声明 -6 字节, 实际 0 字节"})");

  const std::string broken(Detail(Init("broken.bin", 10)).at("upload_id").as_string());
  ASSERT_EQ(SendChunk(broken, "0", "0123456789").status, 200);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path() / "data")) {
    if (entry.path().filename() == "0.part") std::filesystem::remove(entry.path());
  }
  // A chunk file the server lost is listed as missing again, so the client sends it anew.
  const HttpResponse failed = Json("POST", "/chunk/upload/complete/" + broken, complete);
  EXPECT_EQ(failed.body, R"({"code":400,"message":"分片不完整"})");
  EXPECT_EQ(Detail(Init("broken.bin", 10)).at("uploaded_chunks"), boost::json::value(nullptr));
  ASSERT_EQ(SendChunk(broken, "0", "0123456789").status, 200);
  EXPECT_EQ(Json("POST", "/chunk/upload/complete/" + broken, complete).status, 200);
  EXPECT_EQ(Count("filecodes"), 2);
}

// Completion refuses an expiry that would make the share expired at birth, as bad input, and
// keeps the upload so that it can be completed with another one.
TEST_F(ChunkTest, CompletionRefusesExpiriesDeadAtBirth) {
  Start();
  const std::string id(Detail(Init("e.bin", 4)).at("upload_id").as_string());
  ASSERT_EQ(SendChunk(id, "0", "0123").status, 200);
  const std::pair<const char*, const char*> cases[] = {
      {R"({"expire_value":0,"expire_style":"day"})",
       R"({"code":400,"message":"过期时间数值必须为正整数"})"},
      {R"({"expire_value":-2,"expire_style":"count"})",
       R"({"code":400,"message":"过期时间数值必须为正整数"})"},
      {R"({"expire_style":"minute"})", R"({"code":400,"message":"过期时间数值必须为正整数"})"},
      {R"({"expire_value":1.5,"expire_style":"hour"})", R"({"code":400,"message":"参数错误"})"},
  };
  for (const auto& [body, answer] : cases) {
    SCOPED_TRACE(body);
    EXPECT_EQ(Json("POST", "/chunk/upload/complete/" + id, body).body, answer);
  }
  EXPECT_EQ(Count("filecodes"), 0);
  EXPECT_EQ(
      Json("POST", "/chunk/upload/complete/" + id, R"({"expire_value":1,"expire_style":"hour"})")
          .status,
      200);
}

}  // namespace
}  // namespace stashly::testing
