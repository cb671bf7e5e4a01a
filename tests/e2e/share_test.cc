// The /share endpoints of the real program, over loopback.

#include <future>
#include <regex>

#include <SQLiteCpp/SQLiteCpp.h>
#include <arpa/inet.h>
#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http_client.h"
#include "server_process.h"
#include "temp_dir.h"
#include "utils/codes.h"
#include "utils/jwt_util.h"

namespace stashly::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the server as a separate process, talks to it over HTTP, then opens its SQLite file and
// data directory directly to confirm what was stored. Start must come first in a test: it launches
// the process in the fixture's temporary directory and creates the client on the port the process
// got, and the request helpers dereference that client. A share is made with PostForm, Code takes
// its code from the answer, and Select, Get or Link retrieve it. The server limits uploads and
// failed retrievals per client address, so the tests vary X-Real-IP to keep one step from blocking
// another.
constexpr const char* kPassword = "share-test-password";

class ShareTest : public ::testing::Test {
 protected:
  // Starts the server; `settings` (a JSON object) is merged into the stored settings first.
  void Start(const std::string& settings = "{}") {
    std::string error;
    // emplace replaces whatever process object was held, and the directory stays the same, so a
    // second Start in one test finds the database and files of the first.
    server_.emplace(dir_.path(),
                    std::map<std::string, std::string>{{"STASHLY_ADMIN_PASSWORD", kPassword}});
    // ASSERT_TRUE can only be used in a function returning void, which is why Start reports
    // through gtest and not through a result.
    ASSERT_TRUE(server_->StartWithSettings(settings, &error)) << error;
    // The port is known only once the server has started, so the client is made last.
    client_.emplace(server_->port());
  }

  std::string DbPath() const { return (dir_.path() / "data" / "parcelhaven.db").string(); }

  // Opens a connection of its own on each call, so it reads the committed state at that moment and
  // needs nothing from the server.
  int64_t ShareCount() const {
    SQLite::Database db(DbPath(), SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT count(*) FROM filecodes").getInt64();
  }

  // Posts a form; `ip` arrives as X-Real-IP from this trusted loopback peer.
  HttpResponse PostForm(const std::string& target, const std::vector<HttpClient::Part>& parts,
                        const std::string& ip = "198.51.100.1",
                        const std::string& authorization = "") {
    // The two values belong together: a multipart body can be split only with the boundary named
    // in its Content-Type.
    const auto [type, body] = HttpClient::Multipart(parts);
    HttpRequest request{.method = "POST",
                        .target = target,
                        .headers = {{"Content-Type", type}, {"X-Real-IP", ip}},
                        .body = body};
    // An empty argument sends no Authorization header at all, which the NoToken case relies on.
    if (!authorization.empty()) request.headers.emplace_back("Authorization", authorization);
    return client_->Send(request);
  }

  // The default address differs from those of PostForm, Get and Link, so with defaults a failed
  // retrieval in one helper leaves the others usable.
  HttpResponse Select(const std::string& json, const std::string& ip = "198.51.100.50") {
    return client_->Send({.method = "POST",
                          .target = "/share/select/",
                          .headers = {{"Content-Type", "application/json"}, {"X-Real-IP", ip}},
                          .body = json});
  }

  HttpResponse Get(const std::string& target, const std::string& ip = "198.51.100.60") {
    return client_->Send({.method = "GET", .target = target, .headers = {{"X-Real-IP", ip}}});
  }

  // The download link that a retrieval of `code` answers (one retrieval is counted).
  std::string Link(const std::string& code, const std::string& ip = "198.51.100.70") {
    // The raw strings add the JSON quotes around the code: 12345 gives {"code":"12345"}. The code
    // is not escaped, which is enough for codes made of digits and capital letters.
    const HttpResponse selected = Select(R"({"code":")" + code + R"("})", ip);
    // EXPECT and not ASSERT, since this function returns a value.
    EXPECT_EQ(selected.status, 200) << selected.body;
    return std::string(Detail(selected).at("text").as_string());
  }

  // Gives the first column of the first row as text; numbers such as used_count are converted, so
  // callers compare strings.
  std::string SqlText(const std::string& query) const {
    SQLite::Database db(DbPath(), SQLite::OPEN_READONLY);
    return db.execAndGet(query).getString();
  }
  // Changes the database beside the running server. Tests use it to age, delete or renumber a
  // share without waiting or going through the API.
  void Sql(const std::string& statement) const {
    SQLite::Database db(DbPath(), SQLite::OPEN_READWRITE);
    db.exec(statement);
  }

  // Boost.JSON's at throws when the key is missing, so an answer without a code ends the test here
  // and no empty code is passed on.
  static std::string Code(const HttpResponse& response) {
    return std::string(Detail(response).at("code").as_string());
  }

  // Members are destroyed in reverse order, so the directory object outlives the process that
  // works in it.
  TempDir dir_;
  // Optional because the settings are known only inside the test, and so that a test can end the
  // process with reset and start another.
  std::optional<ServerProcess> server_;
  std::optional<HttpClient> client_;
};

TEST_F(ShareTest, TextShareRoundTrip) {
  Start();
  // Sends a URL-encoded form where PostForm would send multipart, so both encodings are covered.
  // The text decodes to <b>hello</b>, a space (written as +) and one Chinese character.
  const HttpResponse shared = client_->Send(
      {.method = "POST",
       .target = "/share/text/",
       .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
       .body = "text=%3Cb%3Ehello%3C%2Fb%3E+%E4%BD%A0&expire_value=2&expire_style=hour"});
  ASSERT_EQ(shared.status, 200) << shared.body;
  // MatchesRegex must match the whole body, so key order and the absence of further fields are
  // checked too. A share with a time limit gets five digits.
  EXPECT_THAT(shared.body, ::testing::MatchesRegex(
                               R"(\{"code":200,"detail":\{"code":"[0-9]{5}"\},"message":"ok"\})"));
  const std::string code = Code(shared);

  const HttpResponse selected = Select(R"({"code":")" + code + R"("})");
  EXPECT_EQ(
      selected.body,
      R"({"code":200,"detail":{"code":")" + code +
          R"(","name":"Text","size":16,"text":"\u003cb\u003ehello\u003c/b\u003e 你"},"message":"ok"})");
  EXPECT_EQ(selected.Header("Content-Type"), "application/json; charset=utf-8");

  // By GET the text itself is the detail, without the object around it that the POST route
  // returns.
  const HttpResponse direct = Get("/share/select/?code=" + code);
  EXPECT_EQ(direct.body,
            R"({"code":200,"detail":"\u003cb\u003ehello\u003c/b\u003e 你","message":"ok"})");
  // The path without its slash is redirected there, query and all.
  const HttpResponse redirected = Get("/share/select?code=" + code);
  EXPECT_EQ(redirected.status, 301);
  EXPECT_EQ(redirected.Header("Location"), "/share/select/?code=" + code);
}

TEST_F(ShareTest, FormDefaultsAndLifetimes) {
  Start();
  // expire_value absent → 1, style absent → day; a value that is not a number counts for nothing
  // when the style does not use it.
  const std::string day = Code(PostForm("/share/text/", {{.name = "text", .value = "a"}}));
  // The same "abc" is refused when the style counts with it, as
  // ExpiryValuesThatExpireAtBirthAreRefused shows for count.
  const std::string forever =
      Code(PostForm("/share/text/", {{.name = "text", .value = "c"},
                                     {.name = "expire_value", .value = "abc"},
                                     {.name = "expire_style", .value = "forever"}}));
  // Shares without an expiry draw their code from letters and digits, not from digits alone.
  EXPECT_THAT(forever, ::testing::MatchesRegex("[A-Z0-9]{5}"));
  SQLite::Database db(DbPath(), SQLite::OPEN_READONLY);
  // The first 19 characters are the date and time to the second, without fraction or UTC offset,
  // so the wall-clock times are subtracted. julianday counts in days, hence the factor 24: one day
  // apart gives 1.0 * 24 = 24 hours.
  SQLite::Statement row(
      db,
      "SELECT (julianday(substr(expired_at, 1, 19)) - julianday(substr(created_at, 1, 19))) * 24, expired_count FROM filecodes WHERE code = ?");
  row.bind(1, day);
  ASSERT_TRUE(row.executeStep());
  EXPECT_NEAR(row.getColumn(0).getDouble(), 24.0, 1.01);  // a daylight-saving day may differ
  // -1 stands for no limit on the number of retrievals; a count share holds the number left here
  // instead.
  EXPECT_EQ(row.getColumn(1).getInt(), -1);
  // A share that lasts forever has no expiry time stored, not a date far ahead.
  EXPECT_EQ(db.execAndGet("SELECT expired_at IS NULL FROM filecodes WHERE code = '" + forever + "'")
                .getInt(),
            1);

  // Each retrieval has its own address, so a failure of the first could not turn the second into a
  // 423.
  EXPECT_EQ(Select(R"({"code":")" + day + R"("})", "198.51.100.51").status, 200);
  EXPECT_EQ(Select(R"({"code":")" + forever + R"("})", "198.51.100.52").status, 200);
}

TEST_F(ShareTest, FileShareDownloadsTheSanitisedNameAndTheSameBytes) {
  Start();
  std::string content(300000, '\0');
  // 7 and 256 have no common factor, so the pattern runs through all 256 byte values, NUL, CR and
  // LF included; for example i = 37 gives 259 % 256 = 3. A transfer that treated the content as
  // text would show up.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 256);
  // The name arrives as a Windows path with a space in it. The directory part must go before
  // anything is stored.
  const HttpResponse shared = PostForm(
      "/share/file/", {{.name = "expire_value", .value = "3"},
                       {.name = "expire_style", .value = "minute"},
                       {.name = "file", .value = content, .filename = "C:\\docs\\报告 1.pdf"}});
  ASSERT_EQ(shared.status, 200) << shared.body;
  // The upload answer repeats the base name as sent, with its space; the retrieval below gives the
  // stored name, where the space has become an underscore.
  EXPECT_EQ(Detail(shared).at("name").as_string(), "报告 1.pdf");
  const std::string code = Code(shared);

  const boost::json::value answer = Detail(Select(R"({"code":")" + code + R"("})"));
  EXPECT_EQ(answer.at("name").as_string(), "报告_1.pdf");
  EXPECT_EQ(answer.at("size").as_int64(), 300000);
  // For a file the text field carries a download link, not content.
  const std::string link(answer.at("text").as_string());
  ASSERT_THAT(link, StartsWith("/share/download?key="));

  const HttpResponse download = Get(link);
  EXPECT_EQ(download.status, 200);
  // Compared inside EXPECT_TRUE so that a mismatch does not print 300000 bytes of binary.
  EXPECT_TRUE(download.body == content);
  // Each Chinese character is three UTF-8 bytes, so two of them become six percent escapes.
  EXPECT_EQ(download.Header("Content-Disposition"),
            "attachment; filename*=UTF-8''%E6%8A%A5%E5%91%8A_1.pdf");
  EXPECT_EQ(download.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(download.Header("Content-Length"), "300000");
  EXPECT_EQ(download.Header("Access-Control-Allow-Origin"), "*");

  // The GET route skips the link and answers with the file's bytes directly.
  const HttpResponse direct = Get("/share/select/?code=" + code);
  EXPECT_TRUE(direct.body == content);

  // file_path holds the dated directories and the 32-digit hex one, uuid_file_name the last
  // component. regex_match needs the whole joined path to fit, so a leftover of the client's
  // directories would fail.
  const std::regex stored("share/data/[0-9]{4}/[0-9]{2}/[0-9]{2}/[0-9a-f]{32}/报告_1\\.pdf");
  SQLite::Database db(DbPath(), SQLite::OPEN_READONLY);
  const std::string path =
      db.execAndGet("SELECT file_path || '/' || uuid_file_name FROM filecodes").getString();
  EXPECT_TRUE(std::regex_match(path, stored)) << path;
  // The stored path is relative to the data directory.
  EXPECT_EQ(std::filesystem::file_size(dir_.path() / "data" / path), content.size());
}

TEST_F(ShareTest, UploadGuardRefusalsCreateNothing) {
  Start(R"({"openUpload":0})");
  // A token signed with the administrator password and carrying is_admin opens uploads even while
  // openUpload is 0.
  const std::string admin = "Bearer " + JWTUtil(kPassword).CreateTokenDefault({{"is_admin", true}});
  struct Case {
    const char* name;
    std::string authorization;
    int status;
  };
  // A missing token or a scheme other than Bearer gives 403; a Bearer token that does not verify
  // gives 401. OtherSecret has the right claims, so only its signature can be what fails.
  const Case cases[] = {
      {"NoToken", "", 403},
      {"BasicScheme", "Basic YWRtaW4=", 403},
      {"BadToken", "Bearer abc.def.ghi", 401},
      {"OtherSecret", "Bearer " + JWTUtil("x").CreateTokenDefault({{"is_admin", true}}), 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 11; ++i) {  // more than the share limit: refusals are never counted
      // All cases use one address, which makes 4 * 11 text and 4 file refusals, 48 in all. The
      // accepted upload at the end comes from the same address and would get 423 if refusals
      // counted.
      EXPECT_EQ(PostForm("/share/text/", {{.name = "text", .value = "x"}}, "198.51.100.9",
                         c.authorization)
                    .status,
                c.status);
    }
    EXPECT_EQ(PostForm("/share/file/", {{.name = "file", .value = "x", .filename = "a.txt"}},
                       "198.51.100.9", c.authorization)
                  .status,
              c.status);
  }
  // Checked before the accepted upload, so that a share from a refused request could not be
  // mistaken for it.
  EXPECT_EQ(ShareCount(), 0);
  EXPECT_EQ(
      PostForm("/share/text/", {{.name = "text", .value = "x"}}, "198.51.100.9", admin).status,
      200);
  EXPECT_EQ(ShareCount(), 1);
}

TEST_F(ShareTest, ShareLimiterCountsSuccessesPerAddress) {
  Start();
  // Ten successful shares use up the allowance of an address; the eleventh request is the first to
  // be refused.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(PostForm("/share/text/", {{.name = "text", .value = "x"}}, "203.0.113.1").status,
              200);
  }
  const HttpResponse refused =
      PostForm("/share/text/", {{.name = "text", .value = "x"}}, "203.0.113.1");
  EXPECT_EQ(refused.status, 423);
  EXPECT_EQ(refused.body, R"({"code":423,"message":"请求次数过多，请稍后再试"})");
  // Text and file uploads share one counter, so ten texts block a file as well.
  EXPECT_EQ(
      PostForm("/share/file/", {{.name = "file", .value = "x", .filename = "a"}}, "203.0.113.1")
          .status,
      423);
  // The counter belongs to the address, so another one is still served.
  EXPECT_EQ(PostForm("/share/text/", {{.name = "text", .value = "x"}}, "203.0.113.2").status, 200);
}

TEST_F(ShareTest, ServiceRefusalsAndMissingParts) {
  Start();
  // 227328 bytes is the longest text accepted. This is one more, and substr(1) below drops one
  // character to land exactly on the limit.
  const std::string too_long(227329, 'a');
  const HttpResponse text = PostForm("/share/text/", {{.name = "text", .value = too_long}});
  EXPECT_EQ(text.body, R"({"code":403,"message":"内容过多,建议采用文件形式"})");
  EXPECT_EQ(PostForm("/share/text/", {{.name = "text", .value = too_long.substr(1)}}).status, 200);

  // One byte over the limit of 10 * 1024 * 1024 = 10485760, which the message prints as 10.00 MB.
  const HttpResponse big =
      PostForm("/share/file/",
               {{.name = "file", .value = std::string(10485761, 'z'), .filename = "big.bin"}});
  EXPECT_EQ(big.body, R"({"code":403,"message":"大小超过限制,最大为10.00 MB"})");
  const HttpResponse style =
      PostForm("/share/file/", {{.name = "expire_style", .value = "week"},
                                {.name = "file", .value = "x", .filename = "a.txt"}});
  EXPECT_EQ(style.body, R"({"code":403,"message":"过期时间类型错误"})");
  // Without expire_style the value counts days, so 8 exceeds the limit of 7.
  const HttpResponse days = PostForm(
      "/share/text/", {{.name = "text", .value = "x"}, {.name = "expire_value", .value = "8"}});
  EXPECT_EQ(days.body, R"({"code":403,"message":"限制最长时间为 7天，可换用其他方式"})");

  // A part named file but sent without a filename is an ordinary form field, so the server finds
  // no file in it.
  const HttpResponse no_part = PostForm("/share/file/", {{.name = "file", .value = "not a file"}});
  EXPECT_EQ(no_part.body, R"({"code":400,"message":"未找到文件"})");
  // A URL-encoded body cannot carry a file and gets the same answer as a missing part.
  const HttpResponse not_multipart =
      client_->Send({.method = "POST",
                     .target = "/share/file/",
                     .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                     .body = "file=x"});
  EXPECT_EQ(not_multipart.body, R"({"code":400,"message":"未找到文件"})");
  // The one share is the text of exactly the permitted length.
  EXPECT_EQ(ShareCount(), 1);
  // Nothing of the refused uploads stays behind in the data directory.
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path() / "data")) {
    // Only regular files below share are counted: the database lives in the same tree, and empty
    // directories may remain.
    if (entry.is_regular_file() && entry.path().string().find("/share/") != std::string::npos)
      ++files;
  }
  EXPECT_EQ(files, 0u);
}

TEST_F(ShareTest, FailedRetrievalsShutTheAddressOut) {
  Start();
  const std::string code =
      Code(PostForm("/share/text/", {{.name = "text", .value = "secret"}}, "192.0.2.1"));
  struct Case {
    const char* name;
    // The address is a parameter so that the loop can give each case one that has not failed yet.
    std::function<HttpResponse(const std::string& ip)> attempt;
    int status;
    const char* message;
  };
  // The inputs fail at different stages: a code that is a number and not a string, no body, codes
  // with no share behind them, and an existing code with a wrong key.
  const Case cases[] = {
      {"BadJson", [&](const std::string& ip) { return Select("{\"code\":5}", ip); }, 400,
       "参数错误"},
      {"EmptyBody", [&](const std::string& ip) { return Select("", ip); }, 400, "参数错误"},
      {"UnknownCode", [&](const std::string& ip) { return Select(R"({"code":"00000"})", ip); }, 404,
       "文件不存在"},
      {"UnknownCodeByGet", [&](const std::string& ip) { return Get("/share/select/?code=0", ip); },
       404, "文件不存在"},
      {"WrongKey",
       [&](const std::string& ip) { return Get("/share/download?key=0&code=" + code, ip); }, 403,
       "下载鉴权失败"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ip = "192.0.2." + std::to_string(100 + n++);
    const HttpResponse failed = c.attempt(ip);
    EXPECT_EQ(failed.status, c.status);
    EXPECT_EQ(boost::json::parse(failed.body).at("message").as_string(), c.message);
    // One failure shuts the address out of all three retrieval routes, right ones included.
    EXPECT_EQ(Select(R"({"code":")" + code + R"("})", ip).status, 423);
    EXPECT_EQ(Get("/share/select/?code=" + code, ip).status, 423);
    // The key is wrong here too, so 423 and not 403 shows that the limiter answers before the key
    // is checked.
    EXPECT_EQ(Get("/share/download?key=x&code=" + code, ip).status, 423);
  }
  // The share itself is unaffected: an address without a failure still retrieves it.
  EXPECT_EQ(Select(R"({"code":")" + code + R"("})", "192.0.2.200").status, 200);
}

// A genuine link whose share is gone answers 404 and is not counted: only forged keys are.
// Behind a proxy that appends to X-Forwarded-For, what a client writes in front of the proxy's
// entry, or in an X-Real-IP that the proxy passes on, never gives it a fresh limiter key: one
// failed retrieval shuts it out whatever it sends next.
TEST_F(ShareTest, ClientsBehindAProxyCannotChooseTheirKey) {
  Start();
  // No share exists in this test, so a request that passes the limiter gets 404 and counts as a
  // failure. The headers are taken by value because the lambda adds to them and moves them away.
  const auto attempt = [&](std::vector<std::pair<std::string, std::string>> headers) {
    headers.emplace_back("Content-Type", "application/json");
    return client_
        ->Send({.method = "POST",
                .target = "/share/select/",
                .headers = std::move(headers),
                .body = R"({"code":"00000"})"})
        .status;
  };
  struct Case {
    const char* name;
    // What one client sends first, and what it sends next while trying to look like another.
    std::vector<std::pair<std::string, std::string>> first;
    std::vector<std::pair<std::string, std::string>> second;
  };
  // The last X-Forwarded-For entry stays the same in the first case while the one before it
  // changes. In the second that header outranks X-Real-IP. In the third neither value is an
  // address, so neither becomes a key. The cases resolve to different keys, so one does not block
  // the next.
  const Case cases[] = {
      {"OwnForwardedForEntries",
       {{"X-Forwarded-For", "203.0.113.1, 198.51.100.77"}},
       {{"X-Forwarded-For", "203.0.113.2, 198.51.100.77"}}},
      {"OwnRealIpBesideTheProxysEntry",
       {{"X-Forwarded-For", "198.51.100.78"}, {"X-Real-IP", "203.0.113.3"}},
       {{"X-Forwarded-For", "198.51.100.78"}, {"X-Real-IP", "203.0.113.4"}}},
      {"RealIpThatIsNoAddress", {{"X-Real-IP", "key-1"}}, {{"X-Real-IP", "key-2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(attempt(c.first), 404);
    // 423 proves that both requests were counted under one key; a fresh key would give another
    // 404.
    EXPECT_EQ(attempt(c.second), 423);
  }
}

TEST_F(ShareTest, DownloadWithoutRecordIsNotCounted) {
  Start();
  const std::string code =
      Code(PostForm("/share/file/", {{.name = "file", .value = "payload", .filename = "a.txt"}}));
  const std::string link = Link(code);
  // Removes the row but not the stored file, so the 404 comes from the missing record.
  Sql("DELETE FROM filecodes");
  const HttpResponse missing = Get(link, "192.0.2.9");
  EXPECT_EQ(missing.body, R"({"code":404,"message":"文件不存在"})");
  // A second 404 from the same address, where a counted failure would have led to 423.
  EXPECT_EQ(Get(link, "192.0.2.9").status, 404);
}

TEST_F(ShareTest, ExpiredShareStillDownloadsButIsNotRetrieved) {
  Start();
  const std::string code =
      Code(PostForm("/share/file/", {{.name = "expire_value", .value = "1"},
                                     {.name = "expire_style", .value = "minute"},
                                     {.name = "file", .value = "payload", .filename = "a.txt"}}));
  // The link has to be fetched while the share is alive, since an expired one is no longer
  // retrieved.
  const std::string link = Link(code);
  // Moves the expiry into the past so that the test need not wait out the minute.
  Sql("UPDATE filecodes SET expired_at = '2000-01-01 00:00:00+00:00'");
  EXPECT_EQ(Get(link).body, "payload");
  // The two refusals come from separate addresses because the first one shuts its address out.
  EXPECT_EQ(Select(R"({"code":")" + code + R"("})", "192.0.2.30").status, 404);
  EXPECT_EQ(Get("/share/select/?code=" + code, "192.0.2.31").status, 404);
}

// A link serves only the share it was issued for: once that share is gone, a new share given its
// code (by the console here) is not reachable through it. Keys come from a secret of the
// service's own, kept in the database, not from the administrator password.
TEST_F(ShareTest, DownloadLinkServesOnlyItsOwnShare) {
  Start();
  const std::string alice =
      Code(PostForm("/share/file/", {{.name = "file", .value = "ALICE", .filename = "a.txt"}}));
  const std::string alice_link = Link(alice);
  // Shows that the link works, so that its later refusal can only come from the changes made in
  // between.
  ASSERT_EQ(Get(alice_link).body, "ALICE");

  const std::string secret = SqlText("SELECT value FROM keyvalue WHERE key = 'download_secret'");
  EXPECT_THAT(secret, ::testing::MatchesRegex("[0-9a-f]{64}"));
  // Whole division gives a number that changes every 1000000 seconds, about eleven and a half
  // days: 1700000000 gives 1700.
  const int64_t period = std::time(nullptr) / 1000000;
  // A key computed from the code, the period and the administrator password. Knowing the password
  // must not be enough to make a link.
  const std::string old_scheme = SHA256(alice + std::to_string(period) + "dlk" + kPassword);
  const HttpResponse forged =
      Get("/share/download?key=" + old_scheme + "&code=" + alice, "192.0.2.80");
  EXPECT_EQ(forged.body, R"({"code":403,"message":"下载鉴权失败"})");

  // A restart keeps the secret, and so the links; a password change does not touch them.
  server_.reset();
  // Runs in the same directory, so the database carries over while the merged settings replace the
  // administrator password.
  Start(R"({"admin_token":"another-password"})");
  EXPECT_EQ(SqlText("SELECT value FROM keyvalue WHERE key = 'download_secret'"), secret);
  EXPECT_EQ(Get(alice_link).body, "ALICE");

  // The row is deleted by its id, which identifies this share whatever code it holds.
  const std::string alice_id = SqlText("SELECT id FROM filecodes WHERE code = '" + alice + "'");
  Sql("DELETE FROM filecodes WHERE id = " + alice_id);
  const std::string bob = Code(
      PostForm("/share/file/", {{.name = "file", .value = "BOB-PRIVATE", .filename = "b.txt"}}));
  // From here on the old code leads to the second file, so a check of the code alone would hand
  // that file to the holder of the first link.
  Sql("UPDATE filecodes SET code = '" + alice + "' WHERE code = '" + bob + "'");

  const std::string ip = "192.0.2.81";
  const HttpResponse stale = Get(alice_link, ip);
  // 404 and not 403: the key is still genuine, but the share it was issued for is gone.
  EXPECT_EQ(stale.body, R"({"code":404,"message":"文件不存在"})");
  EXPECT_EQ(Get(alice_link, ip).status, 404);  // not counted as a failure
  // A link newly issued for the same code does serve the second file. It goes out from the address
  // that just got two 404s, so those were not counted.
  EXPECT_EQ(Get(Link(alice, ip), ip).body, "BOB-PRIVATE");
}

TEST_F(ShareTest, EmptyTextShareRetrievesAsAnEmptyText) {
  Start();
  const std::string code =
      Code(PostForm("/share/text/", {{.name = "text", .value = ""},
                                     {.name = "expire_value", .value = "2"},
                                     {.name = "expire_style", .value = "count"}}));
  // First of the two permitted retrievals. An empty text must still be answered as a text, with
  // size 0.
  EXPECT_EQ(Select(R"({"code":")" + code + R"("})").body,
            R"({"code":200,"detail":{"code":")" + code +
                R"(","name":"Text","size":0,"text":""},"message":"ok"})");
  // Second and last retrieval. GET uses up the count just as POST does, which is why used_count
  // ends at 2.
  EXPECT_EQ(Get("/share/select/?code=" + code).body, R"({"code":200,"detail":"","message":"ok"})");
  EXPECT_EQ(SqlText("SELECT used_count FROM filecodes"), "2");
}

// Values that would make a share expired at birth are refused as bad input on every way of making
// a share, and nothing is stored; styles that do not count with the value ignore it.
TEST_F(ShareTest, ExpiryValuesThatExpireAtBirthAreRefused) {
  Start();
  constexpr const char* kRefused = R"({"code":400,"message":"过期时间数值必须为正整数"})";
  struct Case {
    const char* value;
    const char* style;
  };
  // Zero, negative, fractional, non-numeric, empty and space-led values are all refused. An empty
  // value differs from an absent one, which defaults to 1.
  const Case cases[] = {{"0", "day"}, {"-1", "hour"}, {"1.5", "minute"}, {"abc", "count"},
                        {"", "day"},  {"0", "count"}, {" 2", "hour"},    {"-9", "minute"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.style) + " '" + c.value + "'");
    // One address per case, so that no limiter can answer in place of the validation.
    const std::string ip = "198.51.100." + std::to_string(100 + n++);
    EXPECT_EQ(PostForm("/share/text/",
                       {{.name = "text", .value = "x"},
                        {.name = "expire_value", .value = c.value},
                        {.name = "expire_style", .value = c.style}},
                       ip)
                  .body,
              kRefused);
    EXPECT_EQ(PostForm("/share/file/",
                       {{.name = "expire_value", .value = c.value},
                        {.name = "expire_style", .value = c.style},
                        {.name = "file", .value = "x", .filename = "a.txt"}},
                       ip)
                  .body,
              kRefused);
  }
  EXPECT_EQ(ShareCount(), 0);
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path() / "data")) {
    if (entry.is_regular_file() && entry.path().string().find("/share/") != std::string::npos)
      ++files;
  }
  EXPECT_EQ(files, 0u);
  // The value 0 is accepted here because forever does not count with it.
  EXPECT_EQ(PostForm("/share/text/", {{.name = "text", .value = "x"},
                                      {.name = "expire_value", .value = "0"},
                                      {.name = "expire_style", .value = "forever"}})
                .status,
            200);
}

// The download name goes out in filename* with every byte outside RFC 5987's attr-char
// percent-encoded, and reads back as the stored name.
TEST_F(ShareTest, DownloadNamesAreEncodedForFilenameStar) {
  Start();
  struct Case {
    const char* sent;  // as the multipart part writes it (quotes escaped)
    const char* stored;
    const char* header;
  };
  // A literal percent sign must itself be encoded: a%20b goes out as a%2520b, and decoding it once
  // gives a%20b back. In the name with quotes, the space and the quote after it together become
  // one underscore.
  const Case cases[] = {
      {"rep;v2.txt", "rep;v2.txt", "rep%3Bv2.txt"},
      {"100%.txt", "100%.txt", "100%25.txt"},
      {"a%20b.txt", "a%20b.txt", "a%2520b.txt"},
      {"it's.txt", "it's.txt", "it%27s.txt"},
      {"say \\\"hi\\\".txt", "say_hi_.txt", "say_hi_.txt"},
      {"报告 终稿.pdf", "报告_终稿.pdf", "%E6%8A%A5%E5%91%8A_%E7%BB%88%E7%A8%BF.pdf"},
      {"(1),[2]=x.txt", "(1),[2]=x.txt", "%281%29%2C%5B2%5D%3Dx.txt"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    const std::string ip = "198.51.100." + std::to_string(150 + n++);
    // The name also serves as the content, so each download has its own body and a mix-up between
    // shares would show.
    const HttpResponse shared =
        PostForm("/share/file/", {{.name = "file", .value = c.sent, .filename = c.sent}}, ip);
    ASSERT_EQ(shared.status, 200) << shared.body;
    const HttpResponse download = Get(Link(Code(shared), ip), ip);
    EXPECT_EQ(download.body, c.sent);
    const std::string disposition = download.Header("Content-Disposition");
    EXPECT_EQ(disposition, std::string("attachment; filename*=UTF-8''") + c.header);
    const std::string value = disposition.substr(disposition.find("''") + 2);
    // These are the characters attr-char allows, plus the percent sign that starts an escape.
    EXPECT_EQ(value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                      "0123456789!#$&+-.^_`|~%"),
              std::string::npos);
    std::string decoded;
    // A hand-written decoder that reads the name as a client would. In rep%3Bv2.txt the escape at
    // index 3 gives 0x3B, a semicolon; i moves to 5, and the loop's own step brings it to the v at
    // 6.
    for (size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '%') {
        decoded += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        decoded += value[i];
      }
    }
    EXPECT_EQ(decoded, c.stored);
  }
}

TEST_F(ShareTest, MissingStoredFileIs404) {
  Start();
  const std::string code =
      Code(PostForm("/share/file/", {{.name = "file", .value = "payload", .filename = "a.txt"}}));
  // The row stays while the file goes, the reverse of deleting the record.
  std::filesystem::remove_all(dir_.path() / "data" / "share");
  const HttpResponse direct = Get("/share/select/?code=" + code, "192.0.2.40");
  EXPECT_EQ(direct.body, R"({"code":404,"message":"文件不存在"})");
}

// Writing to a connection the peer has reset raises SIGPIPE, which ends a process by default. The
// server must survive that and go on serving.
TEST_F(ShareTest, DownloadersGoingAwayMidFileLeaveTheServerRunning) {
  Start();
  // 8388608 bytes, still below the upload limit of 10485760.
  const std::string content(8 << 20, 'x');  // more than the socket buffers hold
  const std::string code =
      Code(PostForm("/share/file/", {{.name = "file", .value = content, .filename = "big.bin"}}));
  const std::string link = Link(code);
  const std::string request = "GET " + link + " HTTP/1.1\r\nHost: t\r\n\r\n";
  for (int i = 0; i < 8; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server_->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    char head[4096];
    // Some bytes must have arrived before the connection is dropped, which proves that the answer
    // has begun. At most 4096 are read here, so most of the file is still to come.
    ASSERT_GT(::read(fd, head, sizeof head), 0);
    // The end of the request, then a reset with the file half sent: the next write to this
    // connection fails with EPIPE.
    ::shutdown(fd, SHUT_WR);
    // With a linger time of zero, close discards unsent data and sends a reset where it would
    // otherwise end the connection in order.
    const linger reset{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  }
  const HttpResponse after = Get(link);
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body.size(), content.size());
}

TEST_F(ShareTest, ConcurrentRetrievalsNeverExceedTheCount) {
  Start();
  const std::string code =
      Code(PostForm("/share/text/", {{.name = "text", .value = "twice"},
                                     {.name = "expire_value", .value = "2"},
                                     {.name = "expire_style", .value = "count"}}));
  std::vector<std::future<int>> attempts;
  for (int i = 0; i < 24; ++i) {
    // i is copied because the loop goes on changing it. code can be referenced: the futures are
    // declared after it and are destroyed first, and a future from std::async waits for its
    // thread.
    attempts.push_back(std::async(std::launch::async, [this, &code, i] {
      // Each thread has its own client, so that the requests really overlap.
      HttpClient client(server_->port());
      return client
          .Send({.method = "POST",
                 .target = "/share/select/",
                 .headers = {{"X-Real-IP", "203.0.113." + std::to_string(i)}},
                 .body = R"({"code":")" + code + R"("})"})
          .status;
    }));
  }
  int served = 0;
  for (auto& attempt : attempts) {
    // get waits for the thread and rethrows an exception from it, so a failed connection is not
    // lost. Each address tries only once, so a late request gets 404 and not 423.
    const int status = attempt.get();
    EXPECT_TRUE(status == 200 || status == 404) << status;
    served += status == 200;
  }
  // Exactly two: more would mean that two requests took the same remaining retrieval, fewer that
  // one was lost.
  EXPECT_EQ(served, 2);
  SQLite::Database db(DbPath(), SQLite::OPEN_READONLY);
  // Joins both columns into one string, so a single comparison checks two used and none left.
  EXPECT_EQ(db.execAndGet("SELECT used_count || '/' || expired_count FROM filecodes").getString(),
            "2/0");
}

}  // namespace
}  // namespace stashly::testing
