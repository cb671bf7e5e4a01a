// The real program on a small file system of its own that fills up: uploads that run out of space
// answer a clear error and leave nothing behind, texts and retrievals go on as far as the
// database can, and everything works again once space is freed.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/json.hpp>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "http_client.h"
#include "raw_connection.h"
#include "server_process.h"
#include "temp_dir.h"

namespace stashly::testing {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kFileSystemSize = 48 * kMiB;
constexpr int64_t kChunkSize = 1 * kMiB;

// A tmpfs of `size` bytes mounted on `dir` for the object's life.
class ScopedTmpfs {
 public:
  ScopedTmpfs(const fs::path& dir, int64_t size) : dir_(dir) {
    fs::create_directories(dir_);
    const std::string options = "size=" + std::to_string(size) + ",mode=0755";
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~ScopedTmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

  bool mounted() const { return mounted_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

int64_t FreeBytes(const fs::path& dir) {
  struct statvfs info {};
  if (::statvfs(dir.c_str(), &info) != 0) return -1;
  return static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_frsize);
}

std::string Pattern(int64_t size, char seed) {
  std::string bytes(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(seed + i * 7 % 251);
  return bytes;
}

std::string Chunked(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

// The answers to an upload that the disk cannot hold: the free-space check's refusal when the
// upload's size is known in advance, else the failed write's.
const auto kDiskFullAnswer = ::testing::AnyOf(
    ::testing::Eq("服务器磁盘空间不足，请稍后再试"), ::testing::Eq("分享保存失败，请稍后再试"),
    ::testing::HasSubstr("No space left on device"));

class FullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!disk_.mounted()) {
      if (::geteuid() == 0) FAIL() << "could not mount a tmpfs as root";
      GTEST_SKIP() << "mounting a small file system needs root";
    }
    // The free-space reserve would refuse uploads before the disk fills; this test is about what
    // happens when it fills all the same.
    server_.emplace(root(), std::map<std::string, std::string>{
                                {"STASHLY_ADMIN_PASSWORD", "full-disk-password"},
                                {"STASHLY_MIN_FREE_DISK", "0"}});
    std::string error;
    ASSERT_TRUE(server_->StartWithSettings(R"({"uploadSize":)" + std::to_string(64 * kMiB) + "}",
                                           &error))
        << error;
    client_.emplace(server_->port());
  }

  fs::path root() const { return dir_.path() / "fs"; }
  fs::path data() const { return root() / "data"; }

  // Takes all but `keep` bytes of the file system's free space with a file outside data/.
  // The server may take a few pages meanwhile (its log, say): then the free space is measured
  // again.
  void LeaveFree(int64_t keep) {
    int taken = -1;
    for (int attempt = 0; attempt < 5 && taken != 0; ++attempt) {
      ::unlink(filler().c_str());
      const int64_t take = FreeBytes(root()) - keep;
      ASSERT_GT(take, 0);
      const int fd = ::open(filler().c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
      ASSERT_GE(fd, 0);
      taken = ::posix_fallocate(fd, 0, take);
      ::close(fd);
    }
    ASSERT_EQ(taken, 0);
  }
  void FreeSpace() { ::unlink(filler().c_str()); }
  fs::path filler() const { return root() / "filler"; }

  // Each request comes from an address of its own, so no limiter ever counts two of them.
  std::vector<std::pair<std::string, std::string>> From() {
    return {{"X-Real-IP", NextAddress()}};
  }
  std::string NextAddress() { return "198.51.100." + std::to_string(++address_); }

  // A file share whose body is sent in chunked encoding, so that no size is known before it
  // arrives; the disk fills up after its first MiB.
  HttpResponse ShareFileFillingTheDiskMidway(const std::string& content) {
    const auto [type, body] = HttpClient::Multipart(
        {{.name = "file", .value = content, .filename = "blob.bin"}});
    RawConnection connection(server_->port());
    EXPECT_TRUE(connection.Send(RequestHead(
        "POST", "/share/file/",
        "Content-Type: " + type + "\r\nTransfer-Encoding: chunked\r\nX-Real-IP: " +
            NextAddress() + "\r\n")));
    EXPECT_TRUE(connection.Send(Chunked(std::string_view(body).substr(0, kMiB))));
    const int64_t free_before = FreeBytes(root());
    LeaveFree(0);
    bool sent = true;
    for (size_t offset = kMiB; sent && offset < body.size(); offset += 256 << 10) {
      sent = connection.Send(Chunked(std::string_view(body).substr(offset, 256 << 10)));
    }
    if (sent) connection.Send("0\r\n\r\n");
    const std::optional<HttpResponse> answer = connection.ReadResponse();
    LeaveFree(free_before);
    EXPECT_TRUE(answer.has_value()) << "no answer";
    return answer.value_or(HttpResponse{});
  }

  HttpResponse ShareText(const std::string& text) {
    auto headers = From();
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return client_->Send(
        {.method = "POST", .target = "/share/text/", .headers = headers, .body = "text=" + text});
  }

  HttpResponse ShareFile(const std::string& content) {
    const auto [type, body] = HttpClient::Multipart(
        {{.name = "file", .value = content, .filename = "blob.bin"}});
    auto headers = From();
    headers.emplace_back("Content-Type", type);
    return client_->Send(
        {.method = "POST", .target = "/share/file/", .headers = headers, .body = body});
  }

  // A chunked upload of `content` in kChunkSize pieces: the first refusal, or the completion's
  // answer.
  HttpResponse ShareChunked(const std::string& content, const std::string& name) {
    const int64_t size = static_cast<int64_t>(content.size());
    const HttpResponse opened = client_->Send(
        {.method = "POST",
         .target = "/chunk/upload/init/",
         .headers = From(),
         .body = R"({"file_name":")" + name + R"(","chunk_size":)" + std::to_string(kChunkSize) +
                 R"(,"file_size":)" + std::to_string(size) + R"(,"file_hash":")" + name + R"("})"});
    if (opened.status != 200) return opened;
    const std::string id(boost::json::parse(opened.body).at("detail").at("upload_id").as_string());
    for (int64_t offset = 0, index = 0; offset < size; offset += kChunkSize, ++index) {
      const auto [type, body] = HttpClient::Multipart(
          {{.name = "chunk", .value = content.substr(offset, kChunkSize), .filename = "blob"}});
      auto headers = From();
      headers.emplace_back("Content-Type", type);
      const HttpResponse stored = client_->Send(
          {.method = "POST",
           .target = "/chunk/upload/chunk/" + id + "/" + std::to_string(index),
           .headers = headers,
           .body = body});
      if (stored.status != 200) return stored;
    }
    return client_->Send({.method = "POST",
                          .target = "/chunk/upload/complete/" + id,
                          .headers = From(),
                          .body = R"({"expire_value":1,"expire_style":"day"})"});
  }

  static std::string CodeOf(const HttpResponse& response) {
    return std::string(boost::json::parse(response.body).at("detail").at("code").as_string());
  }

  // The file a retrieval by `code` answers.
  std::string Retrieve(const std::string& code) {
    const HttpResponse got = client_->Send(
        {.method = "GET", .target = "/share/select/?code=" + code, .headers = From()});
    EXPECT_EQ(got.status, 200) << got.body.substr(0, 200);
    return got.body;
  }
  // The text a retrieval by `code` answers.
  std::string RetrieveText(const std::string& code) {
    const std::string answer = Retrieve(code);
    const boost::json::value parsed = boost::json::parse(answer);
    return std::string(parsed.at("detail").as_string());
  }

  // Files under data/ that are neither the database nor the password file nor a stored file
  // of a share record: leftovers of writes, spills, merges and chunks.
  std::vector<std::string> StrayFiles() const {
    std::vector<std::string> stored;
    {
      SQLite::Database db((data() / "parcelhaven.db").string(), SQLite::OPEN_READONLY);
      SQLite::Statement query(db,
                              "SELECT file_path || '/' || uuid_file_name FROM filecodes "
                              "WHERE uuid_file_name != ''");
      while (query.executeStep()) stored.push_back(query.getColumn(0).getString());
    }
    std::vector<std::string> stray;
    for (const auto& entry : fs::recursive_directory_iterator(data())) {
      if (!entry.is_regular_file()) continue;
      const std::string relative = fs::relative(entry.path(), data()).string();
      if (relative.starts_with("parcelhaven.db") || relative == "initial-admin-password" ||
          std::find(stored.begin(), stored.end(), relative) != stored.end()) {
        continue;
      }
      stray.push_back(relative);
    }
    return stray;
  }

  int64_t Shares() const {
    SQLite::Database db((data() / "parcelhaven.db").string(), SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT count(*) FROM filecodes").getInt64();
  }

  std::string IntegrityCheck() const {
    SQLite::Database db((data() / "parcelhaven.db").string(), SQLite::OPEN_READONLY);
    return db.execAndGet("PRAGMA integrity_check").getString();
  }

  TempDir dir_;
  ScopedTmpfs disk_{dir_.path() / "fs", kFileSystemSize};
  std::optional<ServerProcess> server_;
  std::optional<HttpClient> client_;
  int address_ = 0;
};

TEST_F(FullDiskTest, UploadsThatRunOutOfSpaceLeaveNothingAndServiceResumesOnceFreed) {
  const std::string kept_file = Pattern(kMiB / 2, 'k');
  const HttpResponse text_before = ShareText("before");
  const HttpResponse file_before = ShareFile(kept_file);
  ASSERT_EQ(text_before.status, 200) << text_before.body;
  ASSERT_EQ(file_before.status, 200) << file_before.body;

  // Room for the database to go on, not for any of these uploads: a direct upload spills its
  // body and then writes the file; a chunked one fails on a chunk, or, when the chunks fit, on
  // its merge.
  LeaveFree(3 * kMiB);
  const std::string big = Pattern(6 * kMiB, 'b');
  const std::string fits_as_chunks = Pattern(2 * kMiB, 'c');
  struct Case {
    const char* name;
    std::function<HttpResponse()> upload;
  };
  const Case cases[] = {
      {"Direct", [&] { return ShareFile(big); }},
      {"DirectOfUnknownLength", [&] { return ShareFileFillingTheDiskMidway(big); }},
      {"ChunkedFailingOnAChunk", [&] { return ShareChunked(big, "big.bin"); }},
      {"ChunkedFailingOnTheMerge", [&] { return ShareChunked(fits_as_chunks, "merge.bin"); }},
  };
  const int64_t shares = Shares();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse refused = c.upload();
    EXPECT_NE(refused.status, 200) << refused.body;
    const boost::json::value answer = boost::json::parse(refused.body);
    const std::string message(answer.at("message").as_string());
    EXPECT_THAT(message, kDiskFullAnswer);
    EXPECT_THAT(message, ::testing::Not(::testing::HasSubstr(data().string())));
    EXPECT_EQ(Shares(), shares);
  }
  // What the failed chunked uploads stored stays for a retry once space is back, with what of
  // their merge ran ahead; nothing else.
  for (const std::string& stray : StrayFiles()) {
    EXPECT_THAT(stray, ::testing::MatchesRegex(".*/chunks/[0-9a-f]{32}/[0-9]+\\.part|"
                                               ".*/\\.stashly-[0-9a-f]{32}\\.merging"))
        << stray;
  }

  // Texts and retrievals go on meanwhile.
  const HttpResponse text_during = ShareText("during");
  EXPECT_EQ(text_during.status, 200) << text_during.body;
  EXPECT_TRUE(Retrieve(CodeOf(file_before)) == kept_file);

  // With no byte left, the database may refuse to write too: the answer says so in the
  // envelope, and the server stays up.
  LeaveFree(0);
  const HttpResponse text_full = ShareText("full");
  if (text_full.status != 200) {
    EXPECT_EQ(text_full.body, R"({"code":403,"message":"分享保存失败，请稍后再试"})");
  }
  EXPECT_NE(ShareFile(big).status, 200);
  // A retrieval is counted in the database: where that write fails, the answer says the service
  // is busy (and the client is not charged a wrong guess), never that the share is gone.
  const HttpResponse retrieved = client_->Send({.method = "GET",
                                                .target = "/share/select/?code=" +
                                                          CodeOf(file_before),
                                                .headers = From()});
  if (retrieved.status == 200) {
    EXPECT_TRUE(retrieved.body == kept_file);
  } else {
    EXPECT_EQ(retrieved.body, R"({"code":503,"message":"服务器繁忙，请稍后再试"})");
  }
  EXPECT_EQ(client_->Get("/robots.txt").status, 200);

  FreeSpace();
  EXPECT_EQ(IntegrityCheck(), "ok");
  const HttpResponse text_after = ShareText("after");
  ASSERT_EQ(text_after.status, 200) << text_after.body;
  const HttpResponse file_after = ShareFile(big);
  ASSERT_EQ(file_after.status, 200) << file_after.body;
  const HttpResponse chunked_after = ShareChunked(fits_as_chunks, "again.bin");
  ASSERT_EQ(chunked_after.status, 200) << chunked_after.body;
  EXPECT_EQ(RetrieveText(CodeOf(text_before)), "before");
  EXPECT_EQ(RetrieveText(CodeOf(text_during)), "during");
  EXPECT_EQ(RetrieveText(CodeOf(text_after)), "after");
  EXPECT_TRUE(Retrieve(CodeOf(file_after)) == big);
  EXPECT_TRUE(Retrieve(CodeOf(chunked_after)) == fits_as_chunks);
  EXPECT_TRUE(Retrieve(CodeOf(file_before)) == kept_file);
  EXPECT_EQ(IntegrityCheck(), "ok");
}

}  // namespace
}  // namespace stashly::testing
