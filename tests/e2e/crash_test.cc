// The real program killed (SIGKILL) at chosen points of uploads and deletions, then started
// again: nothing acknowledged is lost, and nothing half done is left behind.

#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "http_client.h"
#include "server_process.h"
#include "temp_dir.h"
#include "utils/jwt_util.h"

namespace stashly::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "crash-test-password";
// Above the size at which a part of a request body goes to a spill file.
constexpr size_t kChunk = 1536 * 1024;
constexpr int kKilled = 128 + SIGKILL;

enum class Action { kDirectUpload, kChunkedUpload, kAdminDelete, kExpiry };

struct KillCase {
  const char* name;
  const char* point;
  Action action;
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.point; }

class CrashTest : public ::testing::TestWithParam<KillCase> {
 protected:
  // Starts the crash-test program, armed at `point` unless it is empty.
  bool Start(const std::string& point) {
    server_.emplace(dir_.path(),
                    std::map<std::string, std::string>{{"STASHLY_ADMIN_PASSWORD", kPassword},
                                                       {"STASHLY_CRASH_POINT", point}},
                    STASHLY_CRASHABLE_BINARY);
    std::string error;
    if (!server_->Start(&error)) {
      ADD_FAILURE() << error;
      return false;
    }
    client_.emplace(server_->port());
    return true;
  }

  fs::path Data() const { return dir_.path() / "data"; }
  std::string DbPath() const { return (Data() / "parcelhaven.db").string(); }

  std::string SqlText(const std::string& sql, const std::string& parameter = "") const {
    SQLite::Database db(DbPath(), SQLite::OPEN_READONLY);
    SQLite::Statement query(db, sql);
    if (!parameter.empty()) query.bind(1, parameter);
    return query.executeStep() ? query.getColumn(0).getString() : "";
  }

  HttpResponse Json(const std::string& method, const std::string& target, const std::string& body,
                    const std::string& authorization = "") {
    HttpRequest request{.method = method,
                        .target = target,
                        .headers = {{"Content-Type", "application/json"}},
                        .body = body};
    if (!authorization.empty()) request.headers.emplace_back("Authorization", authorization);
    return client_->Send(request);
  }

  HttpResponse ShareFile(const std::string& content, const std::string& name) {
    const auto [type, body] =
        HttpClient::Multipart({{.name = "expire_value", .value = "1"},
                               {.name = "expire_style", .value = "day"},
                               {.name = "file", .value = content, .filename = name}});
    return client_->Send({.method = "POST",
                          .target = "/share/file/",
                          .headers = {{"Content-Type", type}},
                          .body = body});
  }

  // Shares `content` directly and remembers it as acknowledged; answers its code.
  std::string Acknowledged(const std::string& content, const std::string& name) {
    const HttpResponse shared = ShareFile(content, name);
    EXPECT_EQ(shared.status, 200) << shared.body;
    if (shared.status != 200) return "";
    const std::string code(Detail(shared).at("code").as_string());
    acknowledged_[code] = content;
    return code;
  }

  std::string Open(const std::string& name, size_t size) {
    const HttpResponse opened =
        Json("POST", "/chunk/upload/init/",
             R"({"file_name":")" + name + R"(","chunk_size":)" + std::to_string(kChunk) +
                 R"(,"file_size":)" + std::to_string(size) + R"(,"file_hash":"fp-)" + name +
                 R"("})");
    EXPECT_EQ(opened.status, 200) << opened.body;
    return opened.status == 200 ? std::string(Detail(opened).at("upload_id").as_string()) : "";
  }

  HttpResponse SendChunk(const std::string& id, size_t index, const std::string& content) {
    const auto [type, body] = HttpClient::Multipart(
        {{.name = "chunk", .value = content.substr(index * kChunk, kChunk), .filename = "blob"}});
    return client_->Send({.method = "POST",
                          .target = "/chunk/upload/chunk/" + id + "/" + std::to_string(index),
                          .headers = {{"Content-Type", type}},
                          .body = body});
  }

  HttpResponse Complete(const std::string& id) {
    return Json("POST", "/chunk/upload/complete/" + id, R"({"expire_value":1,"expire_style":"day"})");
  }

  std::string Download(const std::string& code) {
    const HttpResponse selected = Json("POST", "/share/select/", R"({"code":")" + code + R"("})");
    if (selected.status != 200) return "select answered " + selected.body;
    const HttpResponse file = client_->Get(std::string(Detail(selected).at("text").as_string()));
    return file.status == 200 ? file.body : "download answered " + file.body;
  }

  // What the crash may have interrupted; the connection dies with the process.
  void Act(Action action) {
    try {
      switch (action) {
        case Action::kDirectUpload:
          ShareFile(PatternedBytes(kChunk, 9), "crashed.bin");
          break;
        case Action::kChunkedUpload:
          SendChunk(session_, 1, session_content_);
          Complete(session_);
          break;
        case Action::kAdminDelete:
          Json("DELETE", "/admin/file/delete",
               R"({"id":)" + SqlText("SELECT id FROM filecodes WHERE code = ?", doomed_) + "}",
               "Bearer " + JWTUtil(kPassword).CreateTokenDefault({{"is_admin", true}}));
          break;
        case Action::kExpiry:
          break;  // the expiry pass runs at start
      }
    } catch (const std::exception&) {
      // The process was killed while the request was in flight.
    }
  }

  // What must hold after any crash, once the program started again.
  void CheckConsistent() {
    SQLite::Database db(DbPath(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");

    for (const auto& [code, content] : acknowledged_) {
      SCOPED_TRACE("share " + code);
      const std::string downloaded = Download(code);
      EXPECT_TRUE(downloaded == content) << downloaded.substr(0, 200);
    }

    std::set<std::string> recorded;
    SQLite::Statement files(
        db, "SELECT file_path || '/' || uuid_file_name FROM filecodes WHERE uuid_file_name != ''");
    while (files.executeStep()) {
      const std::string file = files.getColumn(0).getString();
      EXPECT_TRUE(fs::is_regular_file(Data() / file)) << "a record without its file: " << file;
      EXPECT_TRUE(recorded.insert(file).second) << "two records share " << file;
    }
    std::set<std::string> uploads;
    SQLite::Statement sessions(db, "SELECT DISTINCT upload_id FROM uploadchunk");
    while (sessions.executeStep()) uploads.insert(sessions.getColumn(0).getString());

    // Stored files lie at share/data/<yyyy>/<mm>/<dd>/<id>/<name>, chunks below <id>/chunks/.
    for (auto it = fs::recursive_directory_iterator(Data()); it != fs::end(it); ++it) {
      const fs::path relative = fs::relative(it->path(), Data());
      const std::string name = relative.filename().string();
      EXPECT_FALSE(name.starts_with(".stashly-") || name.ends_with(".merging") ||
                   name.starts_with("stashly-upload-"))
          << "a temporary file is left: " << relative;
      const std::vector<fs::path> parts(relative.begin(), relative.end());
      if (parts.size() < 2 || parts[0] != "share" || parts[1] != "data") continue;
      if (parts.size() == 7 && it->is_regular_file()) {
        EXPECT_TRUE(recorded.contains(relative.string())) << "an unrecorded file: " << relative;
      }
      if (parts.size() == 8 && parts[6] == "chunks") {
        EXPECT_TRUE(uploads.contains(name)) << "chunks of no upload: " << relative;
      }
    }
  }

  // Completes the interrupted upload again: it either completed before the crash or completes
  // now, and in both cases into exactly one share.
  void RetryCompletion() {
    const HttpResponse status = Json("GET", "/chunk/upload/status/" + session_, "");
    if (status.status == 200) {
      std::set<int64_t> stored;
      const boost::json::value listed = Detail(status).at("uploaded_chunks");
      if (listed.is_array()) {
        for (const boost::json::value& index : listed.as_array()) stored.insert(index.as_int64());
      }
      for (size_t i = 0; i < 2; ++i) {
        if (!stored.contains(static_cast<int64_t>(i))) {
          ASSERT_EQ(SendChunk(session_, i, session_content_).status, 200);
        }
      }
      const HttpResponse done = Complete(session_);
      ASSERT_EQ(done.status, 200) << done.body;
      EXPECT_TRUE(Download(std::string(Detail(done).at("code").as_string())) == session_content_);
    } else {
      EXPECT_NE(status.body.find("上传会话不存在"), std::string::npos) << status.body;
      EXPECT_NE(Complete(session_).body.find("上传会话不存在"), std::string::npos);
    }
    EXPECT_EQ(SqlText("SELECT count(*) FROM filecodes WHERE upload_id = ?", session_), "1");
  }

  TempDir dir_;
  std::optional<ServerProcess> server_;
  std::optional<HttpClient> client_;
  std::map<std::string, std::string> acknowledged_;  // code -> content
  std::string session_;                              // an upload with chunk 0 of 2 stored
  std::string session_content_;
  std::string doomed_;  // the code of a share that is deleted or expires
};

TEST_P(CrashTest, NothingAcknowledgedIsLostAndNothingHalfDoneStays) {
  const KillCase& c = GetParam();
  ASSERT_TRUE(Start(""));
  Acknowledged(PatternedBytes(kChunk, 1), "direct.bin");
  const std::string chunked = PatternedBytes(2 * kChunk, 2);
  const std::string done_id = Open("done.bin", chunked.size());
  ASSERT_EQ(SendChunk(done_id, 0, chunked).status, 200);
  ASSERT_EQ(SendChunk(done_id, 1, chunked).status, 200);
  const HttpResponse completed = Complete(done_id);
  ASSERT_EQ(completed.status, 200) << completed.body;
  acknowledged_[std::string(Detail(completed).at("code").as_string())] = chunked;
  session_content_ = PatternedBytes(2 * kChunk - 5, 3);
  session_ = Open("session.bin", session_content_.size());
  ASSERT_EQ(SendChunk(session_, 0, session_content_).status, 200);
  doomed_ = Acknowledged(PatternedBytes(kChunk, 4), "doomed.bin");
  if (c.action == Action::kAdminDelete || c.action == Action::kExpiry) acknowledged_.erase(doomed_);
  server_->Kill();
  if (c.action == Action::kExpiry) {
    SQLite::Database db(DbPath(), SQLite::OPEN_READWRITE);
    SQLite::Statement expire(db, "UPDATE filecodes SET expired_at = created_at WHERE code = ?");
    expire.bind(1, doomed_);
    ASSERT_EQ(expire.exec(), 1);
  }

  if (c.action == Action::kExpiry) {
    server_.emplace(dir_.path(),
                    std::map<std::string, std::string>{{"STASHLY_ADMIN_PASSWORD", kPassword},
                                                       {"STASHLY_CRASH_POINT", c.point}},
                    STASHLY_CRASHABLE_BINARY);
    EXPECT_EQ(server_->RunToExit(std::chrono::seconds(20)), kKilled) << server_->Stderr();
  } else {
    ASSERT_TRUE(Start(c.point));
    Act(c.action);
    EXPECT_EQ(server_->WaitForExit(std::chrono::seconds(20)), kKilled)
        << "the point was not reached";
  }

  ASSERT_TRUE(Start(""));
  // Every point leaves something behind, which the start-up sweep removes and logs.
  EXPECT_NE(server_->Stderr().find("已清理残留文件: ./data/"), std::string::npos)
      << server_->Stderr();
  CheckConsistent();
  if (c.action == Action::kChunkedUpload) RetryCompletion();
  EXPECT_EQ(Download(Acknowledged(PatternedBytes(kChunk, 5), "after.bin")), PatternedBytes(kChunk, 5));
}

INSTANTIATE_TEST_SUITE_P(
    KillPoints, CrashTest,
    ::testing::Values(KillCase{"DirectBodyRead", "upload.spill", Action::kDirectUpload},
                      KillCase{"DirectFileWritten", "storage.write", Action::kDirectUpload},
                      KillCase{"DirectFileBeforeItsRecord", "share.stored", Action::kDirectUpload},
                      KillCase{"ChunkBodyRead", "upload.spill", Action::kChunkedUpload},
                      KillCase{"MergeWriting", "merge.write", Action::kChunkedUpload},
                      KillCase{"MergedBeforeTheRecord", "merge.published", Action::kChunkedUpload},
                      KillCase{"RecordBeforeTheSessionGoes", "complete.recorded",
                               Action::kChunkedUpload},
                      KillCase{"CompletedBeforeChunksGo", "complete.committed",
                               Action::kChunkedUpload},
                      KillCase{"AdminDeleteBetweenRecordAndFile", "share.unrecorded",
                               Action::kAdminDelete},
                      KillCase{"ExpiryBetweenRecordAndFile", "share.unrecorded", Action::kExpiry}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace stashly::testing
