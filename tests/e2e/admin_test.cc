// The /admin endpoints of the real program, over loopback.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/json.hpp>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "http_client.h"
#include "server_process.h"
#include "temp_dir.h"
#include "utils/jwt_util.h"

namespace stashly::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;

// Handed to the server as its admin password and also used by the tests as the secret for signing
// tokens. Several request bodies below spell the same text out, so a change here has to be made
// there too.
constexpr const char* kPassword = "admin-test-password";
// These bodies are compared as whole texts, so the order of the members and the absence of spaces
// are part of what the tests fix.
constexpr const char* kUnauthorized = R"({"code":401,"message":"未授权或授权校验失败"})";
constexpr const char* kBadRequest = R"({"code":400,"message":"参数错误"})";
constexpr const char* kNotFound = R"({"code":404,"message":"文件不存在"})";
constexpr const char* kBadExpiry =
    R"({"code":400,"message":"过期时间格式无效，请使用带时区的时间，如 2027-01-01T10:00:00+08:00"})";

// Gives each test its own data directory and runs the server program on it. A test calls Start
// before anything else, because client_ is empty until then. It then talks to the server over HTTP
// and looks behind it through Sql, SqlText and the files under data. Calling Start again within a
// test keeps the directory, which is how the restart tests work.
class AdminTest : public ::testing::Test {
 protected:
  // Starts (or restarts) the server in the same directory; `tz` sets its time zone.
  void Start(const std::string& tz = "UTC0") {
    // The client was made for the old server's port, so it goes first. emplace then destroys the
    // previous ServerProcess before it builds the next one on the same directory.
    client_.reset();
    server_.emplace(dir_.path(), std::map<std::string, std::string>{
                                     {"STASHLY_ADMIN_PASSWORD", kPassword}, {"TZ", tz}});
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    client_.emplace(server_->port());
  }

  std::string DbPath() const { return (dir_.path() / "data" / "parcelhaven.db").string(); }
  fs::path LocalDir() const { return dir_.path() / "data" / "local"; }

  // Opens its own connection to the server's database file and closes it on return, so no
  // connection is left open between steps. It makes states that the API would refuse or could not
  // produce, such as fixed ids and creation times.
  void Sql(const std::string& statement) {
    SQLite::Database db(DbPath(), SQLite::OPEN_READWRITE);
    db.exec(statement);
  }
  // Gives the first column of the first row as text, whatever its type, which is why counts are
  // compared with "1" and not 1. Queries that expect several rows fold them into one with
  // group_concat.
  std::string SqlText(const std::string& query) {
    SQLite::Database db(DbPath(), SQLite::OPEN_READONLY);
    return db.execAndGet(query).getString();
  }

  // An empty body also leaves out the Content-Type header, and an empty authorization leaves out
  // that header. The authorization is sent as given, scheme included, so that a test can send a
  // wrong scheme.
  HttpResponse Call(const std::string& method, const std::string& target,
                    const std::string& body = "", const std::string& authorization = "") {
    HttpRequest request{.method = method, .target = target, .body = body};
    if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
    if (!authorization.empty()) request.headers.emplace_back("Authorization", authorization);
    return client_->Send(request);
  }
  // As Call, with the token of a fresh sign-in.
  HttpResponse Admin(const std::string& method, const std::string& target,
                     const std::string& body = "") {
    // The first call signs in and later calls reuse the token, also after another Start, since the
    // password stored in the directory is still the same. A test that changes the password works
    // with Login and Call instead, because the token kept here would then be refused.
    if (token_.empty()) token_ = Login(kPassword);
    return Call(method, target, body, "Bearer " + token_);
  }
  // Gives the bare token without its scheme, or an empty text for a status other than 200, so a
  // refused sign-in can be checked with a plain comparison.
  std::string Login(const std::string& password) {
    const HttpResponse answer =
        Call("POST", "/admin/login",
             boost::json::serialize(boost::json::object{{"password", password}}));
    if (answer.status != 200) return "";
    return std::string(boost::json::parse(answer.body).at("detail").at("token").as_string());
  }

  // Waits until the server's own log holds `text`.
  bool WaitForLog(const std::string& text) const {
    // What is waited for happens in the server at its own pace, so the log is polled every 10 ms
    // for up to 10 seconds. The steady clock keeps the deadline unaffected by changes of the
    // system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server_->Stderr().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // A text share made through the share API.
  std::string ShareText(const std::string& text, const std::string& ip) {
    // The text goes into the form body as it is, so the caller encodes it: "hello+%3Cworld%3E" is
    // stored as "hello <world>". The status is not checked here; a refused share shows up when the
    // code is looked for in the answer.
    const HttpResponse shared = client_->Send(
        {.method = "POST",
         .target = "/share/text/",
         .headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Real-IP", ip}},
         .body = "text=" + text});
    return std::string(Detail(shared).at("code").as_string());
  }

  // Members are destroyed in reverse order, so the client goes first, then the server, and the
  // directory they work on last. Keep dir_ above server_.
  TempDir dir_;
  std::optional<ServerProcess> server_;
  std::optional<HttpClient> client_;
  std::string token_;
};

TEST_F(AdminTest, LoginAnswersAnAdminTokenOnlyForTheExactPassword) {
  Start();
  const HttpResponse ok = Call("POST", "/admin/login", R"({"password":"admin-test-password"})");
  ASSERT_EQ(ok.status, 200);
  EXPECT_THAT(ok.body, MatchesRegex(R"(\{"code":200,"detail":\{"token":"[A-Za-z0-9_.-]+",)"
                                    R"("token_type":"Bearer"\},"message":"ok"\})"));
  const std::string token(Detail(ok).at("token").as_string());
  // Checking the token with a JWTUtil built from the password shows that the password itself is
  // the signing secret. The expiry lies a day ahead, 86400 seconds, with 5 seconds allowed for the
  // time the request took.
  const Result<boost::json::object> claims = JWTUtil(kPassword).VerifyToken(token);
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->at("is_admin"), true);
  EXPECT_NEAR(claims->at("exp").as_double(), JWTUtil::SystemUnixSeconds() + 86400, 5);

  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    const char* answer;
  };
  // A null answer marks a body that signs in. The rest separate two kinds of refusal: 400 when the
  // body is no JSON object or the password is not text, and 401 when the object is readable but
  // the password is absent or different. The last row shows that JSON is accepted without a
  // Content-Type, while the first shows that a form is not.
  const Case cases[] = {
      {"FormInsteadOfJson", "application/x-www-form-urlencoded", "password=admin-test-password",
       kBadRequest},
      {"NoBody", "", "", kBadRequest},
      {"NotJson", "application/json", "{password}", kBadRequest},
      {"Array", "application/json", R"(["admin-test-password"])", kBadRequest},
      {"PasswordNotText", "application/json", R"({"password":123})", kBadRequest},
      {"EmptyObject", "application/json", "{}", R"({"code":401,"message":"密码错误"})"},
      {"Wrong", "application/json", R"({"password":"nope"})",
       R"({"code":401,"message":"密码错误"})"},
      {"OtherCase", "application/json", R"({"password":"ADMIN-test-password"})",
       R"({"code":401,"message":"密码错误"})"},
      {"NotTrimmed", "application/json", R"({"password":"admin-test-password "})",
       R"({"code":401,"message":"密码错误"})"},
      {"JsonWithoutContentType", "", R"({"password":"admin-test-password"})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request{.method = "POST", .target = "/admin/login", .body = c.body};
    if (!c.content_type.empty()) request.headers.emplace_back("Content-Type", c.content_type);
    const HttpResponse answer = client_->Send(request);
    if (c.answer == nullptr) {
      EXPECT_EQ(answer.status, 200);
      continue;
    }
    EXPECT_EQ(answer.body, c.answer);
    // The HTTP status has to repeat the code inside the body, so a row needs to state just the
    // body.
    EXPECT_EQ(answer.status, boost::json::parse(answer.body).at("code").as_int64());
  }
}

// Every guarded route, with a body that would change something if the guard let it through.
TEST_F(AdminTest, GuardRefusesEveryRouteWithoutAnAdminTokenAndChangesNothing) {
  Start();
  // Gives the routes below something to damage: record 1, a file in the local folder and the
  // stored settings. Without them a request that slipped past the guard could fail for lack of a
  // target and leave no trace for the final checks.
  const std::string code = ShareText("keep", "192.0.2.1");
  fs::create_directories(LocalDir());
  std::ofstream(LocalDir() / "keep.txt") << "x";
  const std::string settings_before = SqlText("SELECT value FROM keyvalue WHERE key='settings'");
  struct Route {
    const char* method;
    const char* target;
    const char* body;
  };
  const Route routes[] = {
      {"GET", "/admin/dashboard", ""},
      {"GET", "/admin/config/get", ""},
      {"PATCH", "/admin/config/update", R"({"admin_token":"new","name":"changed"})"},
      {"GET", "/admin/file/list", ""},
      {"PATCH", "/admin/file/update", R"({"id":1,"code":"99999"})"},
      {"DELETE", "/admin/file/delete", R"({"id":1})"},
      {"GET", "/admin/file/download?id=1", ""},
      {"GET", "/admin/local/lists", ""},
      {"DELETE", "/admin/local/delete", R"({"filename":"keep.txt"})"},
      {"POST", "/admin/local/share",
       R"({"filename":"keep.txt","expire_value":1,"expire_style":"day"})"},
  };
  const JWTUtil signer(kPassword);
  // Each entry has its own defect. The lower-case scheme carries a token that is otherwise valid,
  // so the scheme alone must cause the refusal; the expired and the non-admin token are signed
  // with the right secret, so that a signature check alone would let them pass. With 10 routes and
  // 8 entries the loops send 80 requests.
  const std::pair<const char*, std::string> tokens[] = {
      {"NoHeader", ""},
      {"BasicScheme", "Basic YWRtaW46YWRtaW4="},
      {"LowerCaseBearer", "bearer " + signer.CreateTokenDefault({{"is_admin", true}})},
      {"BearerAndNothing", "Bearer "},
      {"Garbage", "Bearer a.b.c"},
      {"OtherSecret", "Bearer " + JWTUtil("other").CreateTokenDefault({{"is_admin", true}})},
      {"Expired", "Bearer " + signer.CreateToken({{"is_admin", true}}, -10)},
      {"NotAdmin", "Bearer " + signer.CreateTokenDefault({{"is_admin", false}})},
  };
  for (const Route& route : routes) {
    for (const auto& [name, authorization] : tokens) {
      SCOPED_TRACE(std::string(route.target) + " " + name);
      const HttpResponse answer = Call(route.method, route.target, route.body, authorization);
      EXPECT_EQ(answer.status, 401);
      EXPECT_EQ(answer.body, kUnauthorized);
    }
  }
  // Read from the database and the disk after the whole run, since a 401 alone would not show that
  // a handler had stopped before doing its work.
  EXPECT_EQ(SqlText("SELECT code FROM filecodes WHERE id=1"), code);
  EXPECT_EQ(SqlText("SELECT count(*) FROM filecodes"), "1");
  EXPECT_EQ(SqlText("SELECT value FROM keyvalue WHERE key='settings'"), settings_before);
  EXPECT_TRUE(fs::exists(LocalDir() / "keep.txt"));
}

TEST_F(AdminTest, DashboardSplitsDaysAtUtcMidnightInTheServersZone) {
  // In a POSIX time zone the sign counts hours west of UTC, so "CST-8" is eight hours east,
  // +08:00. UTC midnight is then 08:00 on the server's clock, and a split at local midnight would
  // sort the rows below differently.
  Start("CST-8");
  // Creation times as the server stores them, in its zone (+08:00).
  const auto local_text = [](std::chrono::sys_seconds t) {
    // The shift is added by hand and the result formatted as UTC, so the zone of the test process
    // plays no part. A moment at 00:00:00 UTC becomes "08:00:00+08:00" of the same date.
    const time_t seconds = t.time_since_epoch().count() + 8 * 3600;
    struct tm utc {};
    gmtime_r(&seconds, &utc);
    char text[64];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S+08:00", &utc);
    return std::string(text);
  };
  std::string body;
  // The rows are placed around the current UTC day. If that day ends before the answer arrives,
  // the expected sums no longer hold, so the rows are made anew; a round that starts and ends on
  // the same day leaves the loop.
  for (int attempt = 0; attempt < 3; ++attempt) {  // again if a UTC day ended meanwhile
    Sql("DELETE FROM filecodes");
    const auto day = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    const std::chrono::sys_seconds today{day};
    const std::chrono::sys_seconds yesterday = today - std::chrono::days{1};  // no DST here
    // The sizes are powers of two, so a sum tells which rows went into it: 2 + 4 = 6 for
    // yesterday, 8 for today and 1 + 2 + 4 + 8 + 16 = 31 in all. The row dated two days ahead
    // counts in the totals but not in today.
    const std::pair<std::chrono::sys_seconds, int> rows[] = {
        {yesterday - std::chrono::seconds{1}, 1},  // the day before yesterday
        {yesterday, 2},
        {today - std::chrono::seconds{1}, 4},  // 07:59:59 local: yesterday's
        {today, 8},                            // 08:00:00 local: today's
        {today + std::chrono::days{2}, 16},    // not yet created
    };
    int code = 10000;
    for (const auto& [created, size] : rows) {
      Sql("INSERT INTO filecodes (code, size, created_at) VALUES ('" + std::to_string(++code) +
          "', " + std::to_string(size) + ", '" + local_text(created) + "')");
    }
    const HttpResponse answer = Admin("GET", "/admin/dashboard");
    body = answer.body;
    if (std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) == day) break;
  }
  const std::string start = SqlText("SELECT value FROM keyvalue WHERE key='sys_start'");
  EXPECT_THAT(start, MatchesRegex("[0-9]{13}"));
  // Sizes and the start time are sent as text and counts as numbers. The start is the stored value
  // of 13 digits, passed on unchanged.
  EXPECT_EQ(body, R"({"code":200,"detail":{"storageUsed":"31","sysUptime":")" + start +
                      R"(","todayCount":1,"todaySize":"8","totalFiles":5,)"
                      R"("yesterdayCount":2,"yesterdaySize":"6"},"message":"ok"})");

  // With no records and no stored start time, the answer must still hold zeros in the same types,
  // not null or an error. The row is deleted while the server runs, so this also shows that the
  // start is read from the database for the request.
  Sql("DELETE FROM filecodes");
  Sql("DELETE FROM keyvalue WHERE key='sys_start'");
  EXPECT_EQ(Admin("GET", "/admin/dashboard").body,
            R"({"code":200,"detail":{"storageUsed":"0","sysUptime":"0","todayCount":0,)"
            R"("todaySize":"0","totalFiles":0,"yesterdayCount":0,"yesterdaySize":"0"},)"
            R"("message":"ok"})");
}

TEST_F(AdminTest, SettingsAreReadWholeAndUpdatedWithCoercions) {
  Start();
  // Kept as the reference for the end of the test, where themesChoices must still equal what was
  // read here. The count of 44 has to be changed along with the set of settings.
  const boost::json::object all = Detail(Admin("GET", "/admin/config/get")).as_object();
  EXPECT_EQ(all.size(), 44u);
  EXPECT_EQ(all.at("admin_token"), kPassword);
  EXPECT_EQ(all.at("uploadSize"), 10485760);
  EXPECT_EQ(all.at("themesChoices").as_array().size(), 2u);

  const std::string stored = "SELECT value FROM keyvalue WHERE key='settings'";
  const std::string before = SqlText(stored);
  struct Refusal {
    const char* name;
    const char* body;
    const char* answer;
  };
  // The rows about the password also carry a new name, so a handler that stored the name before it
  // checked the password would be caught by the comparison of the stored document.
  const Refusal refusals[] = {
      {"NoBody", "", kBadRequest},
      {"NotJson", "{name:1}", kBadRequest},
      {"Array", R"([{"admin_token":"x"}])", kBadRequest},
      {"NoPassword", R"({"name":"changed"})", R"({"code":400,"message":"管理员密码不能为空"})"},
      {"NullPassword", R"({"name":"changed","admin_token":null})",
       R"({"code":400,"message":"管理员密码不能为空"})"},
      {"EmptyPassword", R"({"name":"changed","admin_token":""})",
       R"({"code":400,"message":"管理员密码不能为空"})"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.name);
    const HttpResponse answer = Admin("PATCH", "/admin/config/update", c.body);
    EXPECT_EQ(answer.body, c.answer);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(SqlText(stored), before);
  }

  // One request covers the coercions together. The text "10" becomes the number 10, while "10a" is
  // no number and stays text; 10485760.7 loses its fraction and "0.5" becomes 0.5. The admin
  // password has to be sent along even when it does not change, and sending the same one keeps the
  // token of this test valid.
  const HttpResponse updated =
      Admin("PATCH", "/admin/config/update",
            R"({"admin_token":"admin-test-password","uploadCount":"10","errorCount":"10a",)"
            R"("uploadSize":10485760.7,"opacity":"0.5","background":"NaN","port":"8080",)"
            R"("themesChoices":[],"name":"新名字","unknown":1})");
  EXPECT_EQ(updated.body, R"({"code":200,"detail":"更新成功","message":"ok"})");
  const boost::json::object document = boost::json::parse(SqlText(stored)).as_object();
  EXPECT_EQ(document.at("uploadCount"), 10);
  EXPECT_EQ(document.at("errorCount"), "10a");
  EXPECT_EQ(document.at("uploadSize"), 10485760);
  EXPECT_EQ(document.at("opacity"), 0.5);
  EXPECT_EQ(document.at("name"), "新名字");
  EXPECT_EQ(document.at("background"), "NaN");
  // These three were sent but must not be stored: an empty list of themes, the port, and a name
  // that is no setting. With themesChoices absent from the document, reading it back gives the
  // same list as before the update.
  EXPECT_FALSE(document.contains("themesChoices"));
  EXPECT_FALSE(document.contains("port"));
  EXPECT_FALSE(document.contains("unknown"));
  EXPECT_EQ(Admin("PATCH", "/admin/config/update",
                  R"({"admin_token":"admin-test-password","opacity":"NaN"})")
                .status,
            200);
  // JSON has no number for NaN, so the accepted opacity comes back as text. The name was set by
  // the earlier request and not mentioned in the last one, which shows that an update changes the
  // members it is sent and keeps the others.
  const boost::json::object read_back = Detail(Admin("GET", "/admin/config/get")).as_object();
  EXPECT_EQ(read_back.at("opacity"), "NaN");
  EXPECT_EQ(read_back.at("name"), "新名字");
  EXPECT_EQ(read_back.at("themesChoices"), all.at("themesChoices"));
}

// A number sent for a text setting reads as the stored document gives it back, at once and
// after a restart alike ("1.234567e+06"); the integer settings stay integers.
TEST_F(AdminTest, NumbersFromTheUpdateReadTheSameBeforeAndAfterARestart) {
  Start();
  ASSERT_EQ(Admin("PATCH", "/admin/config/update",
                  R"({"admin_token":"admin-test-password","name":1234567,"opacity":1000000,)"
                  R"("uploadSize":2097152})")
                .status,
            200);
  for (const char* when : {"BeforeTheRestart", "AfterTheRestart"}) {
    SCOPED_TRACE(when);
    const boost::json::value shown = Detail(Call("POST", "/"));
    EXPECT_EQ(shown.at("name"), "1.234567e+06");
    EXPECT_EQ(shown.at("uploadSize"), 2097152);
    // The home page is checked besides the JSON answer, because both show the name and have to
    // agree on its form. A failure prints the first 300 characters of the page.
    const std::string page = client_->Get("/").body;
    EXPECT_NE(page.find("<title>1.234567e+06</title>"), std::string::npos) << page.substr(0, 300);
    // Makes the second round look at a server that has read its settings from the stored document,
    // where the first round looked at the one that handled the update.
    Start();
  }
}

// Tokens are checked against the password in force: after a change, every token signed with the
// old password is refused at once by every guard, including one forged with it to last years.
TEST_F(AdminTest, PasswordChangeLocksOutTheOldPasswordAndItsTokensAtOnce) {
  Start();
  // SQLite's json_patch merges the given object into the document, so openUpload changes and the
  // other settings stay. The server is started again afterwards to run with it.
  Sql(R"(UPDATE keyvalue SET value = json_patch(value, '{"openUpload":0}') WHERE key = 'settings')");
  Start();  // with guest uploads closed, so that the upload guards look at tokens too
  const std::string before = Login(kPassword);
  ASSERT_FALSE(before.empty());
  // Rightly signed with the old password, marked as admin and far from expiry, so nothing but the
  // change of the signing secret can make the server refuse it.
  const std::string forged = JWTUtil(kPassword).CreateToken({{"is_admin", true}}, 3 * 365 * 86400);
  ASSERT_EQ(Call("PATCH", "/admin/config/update",
                 R"({"admin_token":"new-password","openUpload":0})", "Bearer " + before)
                .status,
            200);
  EXPECT_EQ(Login(kPassword), "");
  const std::string after = Login("new-password");
  ASSERT_FALSE(after.empty());

  struct Case {
    const char* name;
    std::string token;
    bool admitted;
  };
  // The first two tokens were good until the update above and the third was issued under the new
  // password. The same five requests are not needed for each: four are sent per token, two to
  // admin routes and two to upload routes, so a guard that kept the old secret would stand out.
  const Case cases[] = {
      {"IssuedBeforeTheChange", before, false},
      {"ForgedWithTheOldPassword", forged, false},
      {"IssuedAfterTheChange", after, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bearer = "Bearer " + c.token;
    const HttpResponse config = Call("GET", "/admin/config/get", "", bearer);
    EXPECT_EQ(config.status, c.admitted ? 200 : 401);
    if (!c.admitted) {
      EXPECT_EQ(config.body, kUnauthorized);
    }
    EXPECT_EQ(Call("GET", "/admin/dashboard", "", bearer).status, c.admitted ? 200 : 401);
    const HttpResponse shared =
        client_->Send({.method = "POST",
                       .target = "/share/text/",
                       .headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                                   {"Authorization", bearer}},
                       .body = "text=x"});
    EXPECT_EQ(shared.status, c.admitted ? 200 : 401);
    // The body is a complete request, one chunk of 4 bytes for a file of 4 bytes, so that an
    // admitted token gets 200 and a 401 can come from the guard alone. Guest uploads are closed,
    // hence the token decides here and for the text share above.
    const HttpResponse opened = Call("POST", "/chunk/upload/init/",
                                     R"({"file_name":"a","chunk_size":4,"file_size":4,)"
                                     R"("file_hash":"h"})",
                                     bearer);
    EXPECT_EQ(opened.status, c.admitted ? 200 : 401);
  }

  // Start passes the first password in the environment again, yet the one stored by the update has
  // to win: the new token still works and the old password still cannot sign in.
  Start();  // same data directory: the new password stays in force
  EXPECT_EQ(Call("GET", "/admin/dashboard", "", "Bearer " + before).body, kUnauthorized);
  EXPECT_EQ(Call("GET", "/admin/dashboard", "", "Bearer " + after).status, 200);
  EXPECT_EQ(Login(kPassword), "");
}

// A password emptied behind the console's back (it refuses an empty one) opens nothing: anyone
// could sign a token with an empty secret.
TEST_F(AdminTest, EmptyStoredPasswordAdmitsNoOne) {
  Start();
  // The server is stopped while its settings row is edited, and the Start below makes it read the
  // edited row.
  server_->Kill();
  Sql(R"(UPDATE keyvalue SET value = json_patch(value, '{"admin_token":""}') )"
      "WHERE key = 'settings'");
  Start();
  EXPECT_EQ(Call("POST", "/admin/login", R"({"password":""})").body,
            R"({"code":401,"message":"密码错误"})");
  EXPECT_EQ(Call("POST", "/admin/login", "{}").status, 401);
  const std::string forged = JWTUtil("").CreateTokenDefault({{"is_admin", true}});
  EXPECT_EQ(Call("GET", "/admin/config/get", "", "Bearer " + forged).body, kUnauthorized);
}

// Adds records written straight into the table, with ids, codes and times that the tests can name
// in advance, and a reader for the ids in a listing.
class AdminRecordsTest : public AdminTest {
 protected:
  // Records with ids 1..count and prefixes "file-<id>"; odd ids have the prefix "Report-<id>".
  void AddRecords(int count) {
    SQLite::Database db(DbPath(), SQLite::OPEN_READWRITE);
    for (int id = 1; id <= count; ++id) {
      const std::string prefix = (id % 2 ? "Report-" : "file-") + std::to_string(id);
      // Record 3 gets the code 20003 and the prefix "Report-3". The creation time is the same for
      // all of them, so in a listing the order between them has to come from the id. The tests
      // rely on these codes, for instance when they try to give record 1 the code of record 2.
      db.exec("INSERT INTO filecodes (id, code, prefix, size, created_at) VALUES (" +
              std::to_string(id) + ", '" + std::to_string(20000 + id) + "', '" + prefix +
              "', 1, '2024-05-01 09:03:07+08:00')");
    }
  }

  // Keeps the order of the answer, so comparing the result checks the sorting as well as the
  // selection.
  std::vector<int64_t> Ids(const HttpResponse& answer) {
    std::vector<int64_t> ids;
    const boost::json::value detail = Detail(answer);
    for (const auto& record : detail.at("data").as_array()) {
      ids.push_back(record.at("id").as_int64());
    }
    return ids;
  }
};

// Counts down with both ends included: Range(25, 16) holds ten ids, the first page of 25 records.
// It is empty when high is below low.
std::vector<int64_t> Range(int64_t high, int64_t low) {
  std::vector<int64_t> ids;
  for (int64_t id = high; id >= low; --id) ids.push_back(id);
  return ids;
}

TEST_F(AdminRecordsTest, FileListPagesNewestFirst) {
  Start();
  AddRecords(25);
  struct Case {
    const char* name;
    const char* query;
    int64_t page;
    int64_t size;
    std::vector<int64_t> ids;
    int64_t total;
  };
  // The first ten of the 13 odd ids up to 25. The keyword "report" finds the prefix "Report-", so
  // case does not matter, and 5, 3 and 1 are left for a second page.
  const std::vector<int64_t> odd_desc = {25, 23, 21, 19, 17, 15, 13, 11, 9, 7};
  // The page and size columns are what the answer reports, which may differ from what it does: an
  // unreadable page is reported as 0 but lists the first page. A size of -1 lists everything,
  // while 0 and the unreadable "2.5" list nothing. "%2B2" arrives as "+2" and is read as 2. In
  // "Report_2" the underscore stands for the hyphen, so 25, 23 and 21 match.
  const Case cases[] = {
      {"Defaults", "", 1, 10, Range(25, 16), 25},
      {"SecondPage", "?page=2&size=10", 2, 10, Range(15, 6), 25},
      {"LastPage", "?page=3", 3, 10, Range(5, 1), 25},
      {"BeyondTheEnd", "?page=4", 4, 10, {}, 25},
      {"PageNotNumeric", "?page=abc", 0, 10, Range(25, 16), 25},
      {"PageEmpty", "?page=", 0, 10, Range(25, 16), 25},
      {"PageWithPlus", "?page=%2B2&size=5", 2, 5, Range(20, 16), 25},
      {"SizeZero", "?size=0", 1, 0, {}, 25},
      {"SizeNegative", "?size=-1", 1, -1, Range(25, 1), 25},
      {"SizeFraction", "?size=2.5", 1, 0, {}, 25},
      {"Keyword", "?keyword=report", 1, 10, odd_desc, 13},
      {"KeywordPercentIsAWildcard", "?keyword=%25&size=3", 1, 3, Range(25, 23), 25},
      {"KeywordUnderscoreIsAWildcard", "?keyword=Report_2", 1, 10, {25, 23, 21}, 3},
      {"KeywordQuoteIsText", "?keyword=%27%20OR%201%3D1%20--", 1, 10, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse answer = Admin("GET", std::string("/admin/file/list") + c.query);
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(Ids(answer), c.ids);
    const boost::json::value detail = Detail(answer);
    EXPECT_EQ(detail.at("page"), c.page);
    EXPECT_EQ(detail.at("size"), c.size);
    // The total counts all matches and not the page, so it stays 25 even on a page past the end.
    EXPECT_EQ(detail.at("total"), c.total);
  }
  EXPECT_EQ(Admin("GET", "/admin/file/list?keyword=nothing").body,
            R"({"code":200,"detail":{"data":[],"page":1,"size":10,"total":0},"message":"ok"})");
}

TEST_F(AdminRecordsTest, RecordJsonHasEveryMemberInOrder) {
  Start();
  // Expiring in the future, so that the cleanup pass run at start-up never races the listing.
  Sql("INSERT INTO filecodes (id, code, prefix, suffix, uuid_file_name, file_path, size, text, "
      "expired_at, expired_count, used_count, created_at, file_hash, is_chunked, upload_id) "
      "VALUES (7, '12345', '报告', '.pdf', '报告.pdf', 'share/data/2024/05/01/ab', 10, '', "
      "'2124-05-02 09:03:07.120+08:00', 3, 2, '2024-05-01 09:03:07+08:00', 'ff', 1, 'up')");
  // Columns left out here must be listed as empty text, 0 or false, not dropped or sent as null.
  // The expiry is given as NULL and does appear as null.
  Sql("INSERT INTO filecodes (id, code, prefix, text, expired_at, expired_count, created_at) "
      "VALUES (8, 'AB12C', 'Text', '<hi>', NULL, -1, '2024-05-01 01:00:00.5+00:00')");
  const HttpResponse answer = Admin("GET", "/admin/file/list");
  const boost::json::array data = Detail(answer).at("data").as_array();
  ASSERT_EQ(data.size(), 2u);
  // Pairs in a vector keep the order in which the members must be sent. Record 8 comes first, as
  // the higher id. The times change form on the way out: the blank becomes "T", ".120" is
  // shortened to ".12" and "+00:00" is written "Z".
  const std::vector<std::pair<std::string, boost::json::value>> members[] = {
      {{"id", 8},
       {"code", "AB12C"},
       {"prefix", "Text"},
       {"suffix", ""},
       {"uuid_file_name", ""},
       {"file_path", ""},
       {"size", 0},
       {"text", "<hi>"},
       {"expired_at", nullptr},
       {"expired_count", -1},
       {"used_count", 0},
       {"created_at", "2024-05-01T01:00:00.5Z"},
       {"file_hash", ""},
       {"is_chunked", false},
       {"upload_id", ""}},
      {{"id", 7},
       {"code", "12345"},
       {"prefix", "报告"},
       {"suffix", ".pdf"},
       {"uuid_file_name", "报告.pdf"},
       {"file_path", "share/data/2024/05/01/ab"},
       {"size", 10},
       {"text", ""},
       {"expired_at", "2124-05-02T09:03:07.12+08:00"},
       {"expired_count", 3},
       {"used_count", 2},
       {"created_at", "2024-05-01T09:03:07+08:00"},
       {"file_hash", "ff"},
       {"is_chunked", true},
       {"upload_id", "up"}},
  };
  for (size_t i = 0; i < data.size(); ++i) {
    const boost::json::object& record = data[i].as_object();
    // Has to stay an assertion that ends the test: the loop below indexes members[i] by the
    // position in the record and would run past its end if the record had more members.
    ASSERT_EQ(record.size(), members[i].size());
    size_t at = 0;
    for (const auto& member : record) {  // in the order sent
      SCOPED_TRACE(members[i][at].first);
      EXPECT_EQ(member.key(), members[i][at].first);
      EXPECT_EQ(member.value(), members[i][at].second);
      ++at;
    }
  }
  // Looks at the raw body, because parsing turns the escapes back into "<" and ">" and would hide
  // whether they were sent.
  EXPECT_NE(answer.body.find(R"("text":"\u003chi\u003e")"), std::string::npos);
}

TEST_F(AdminRecordsTest, UpdateFile) {
  Start();
  AddRecords(2);
  struct Case {
    const char* name;
    const char* body;
    const char* answer;
  };
  // The rows run in this order against the same two records, and the one that changes record 1
  // comes last. Before it, record 1 still has the code 20001, which the row about its own code
  // needs. An unknown id is answered with 400 here, not 404.
  const Case cases[] = {
      {"NoBody", "", kBadRequest},
      {"NotJson", "id=1", kBadRequest},
      {"IdAsText", R"({"id":"1","code":"55555"})", kBadRequest},
      {"NegativeId", R"({"id":-1,"code":"55555"})", kBadRequest},
      {"FractionalId", R"({"id":1.5,"code":"55555"})", kBadRequest},
      {"CountAsText", R"({"id":1,"expired_count":"3"})", kBadRequest},
      {"NoSuchRecord", R"({"id":99,"code":"55555"})", R"({"code":400,"message":"文件不存在"})"},
      {"CodeTaken", R"({"id":1,"code":"20002"})", R"({"code":400,"message":"code已存在"})"},
      {"OwnCode", R"({"id":1,"code":"20001"})",
       R"({"code":200,"detail":"更新成功","message":"ok"})"},
      {"ExpiryWithoutZone", R"({"id":1,"code":"55555","expired_at":"2030-01-02T03:04"})",
       kBadExpiry},
      {"ExpiryNotATime", R"({"id":1,"expired_at":"tomorrow"})", kBadExpiry},
      {"Changes",
       R"({"id":1,"code":"A B","prefix":"new","suffix":".txt","expired_count":-5,)"
       R"("expired_at":"2030-01-02 03:04:05"})",
       R"({"code":200,"detail":"更新成功","message":"ok"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse answer = Admin("PATCH", "/admin/file/update", c.body);
    EXPECT_EQ(answer.body, c.answer);
    EXPECT_EQ(answer.status, boost::json::parse(answer.body).at("code").as_int64());
  }
  // Joins the columns so that one comparison covers them. The expiry was sent as "2030-01-02
  // 03:04:05" and is stored with the server's zone added, +00:00 under the default UTC0, although
  // "2030-01-02T03:04" is refused above.
  EXPECT_EQ(SqlText("SELECT code || '|' || prefix || '|' || suffix || '|' || expired_count || "
                    "'|' || expired_at FROM filecodes WHERE id = 1"),
            "A B|new|.txt|-5|2030-01-02 03:04:05+00:00");
  // The other record must be as it was inserted, which shows that the updates reached no further
  // than the id they named.
  EXPECT_EQ(SqlText("SELECT code || '|' || prefix FROM filecodes WHERE id = 2"), "20002|file-2");
}

// The console's expiry is a moment: stored in the server's local form east and west of UTC, and
// compared as a moment by retrievals and by the cleanup pass that runs at every start.
TEST_F(AdminTest, ConsoleExpiryIsStoredLocallyAndComparedAsAMoment) {
  // Writes a moment in UTC with a "Z", whatever the zone of the server, so the stored text has to
  // be converted and cannot be a copy of what was sent.
  const auto rfc3339 = [](std::chrono::system_clock::time_point t) {
    const time_t seconds = std::chrono::system_clock::to_time_t(t);
    struct tm utc {};
    gmtime_r(&seconds, &utc);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(text);
  };
  struct Case {
    const char* tz;
    const char* offset;  // of the stored texts: no daylight saving in these zones
  };
  // "XST10" is ten hours west of UTC. Comparing local texts with UTC texts would go wrong in both
  // zones. Say it is 12:00 UTC: in the west the kept share expires at 18:00 UTC, stored as
  // 08:00-10:00, which reads as already past; in the east the other one expired at 11:59 UTC,
  // stored as 19:59+08:00, which reads as still to come.
  const Case cases[] = {{"CST-8", "+08:00"}, {"XST10", "-10:00"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    Start(c.tz);
    // The second zone runs in the directory of the first, so the share that survived there is
    // removed before the final query expects a single code.
    Sql("DELETE FROM filecodes");
    const std::string code = ShareText("kept", "192.0.2.20");
    const std::string gone = ShareText("gone", "192.0.2.20");
    const auto now = std::chrono::system_clock::now();
    const std::string id = SqlText("SELECT id FROM filecodes WHERE code = '" + code + "'");
    const std::string gone_id = SqlText("SELECT id FROM filecodes WHERE code = '" + gone + "'");
    ASSERT_EQ(Admin("PATCH", "/admin/file/update",
                    R"({"id":)" + id + R"(,"expired_at":")" + rfc3339(now + std::chrono::hours{6}) +
                        R"("})")
                  .status,
              200);
    ASSERT_EQ(Admin("PATCH", "/admin/file/update",
                    R"({"id":)" + gone_id + R"(,"expired_at":")" +
                        rfc3339(now - std::chrono::minutes{1}) + R"("})")
                  .status,
              200);
    EXPECT_THAT(SqlText("SELECT expired_at FROM filecodes WHERE id = " + id),
                ::testing::EndsWith(c.offset));

    Start(c.tz);  // the start-up pass removes what expired, and only that
    // The cleanup runs in the server after it has started, so the table is read once the log says
    // the pass is done. Without the wait the expired record could still be there.
    ASSERT_TRUE(WaitForLog("过期文件清理完成"));
    // Equals the one code just when a single record is left and it is the kept one, so both a
    // missed removal and a removal too many fail here.
    EXPECT_EQ(SqlText("SELECT group_concat(code) FROM filecodes"), code);
    const HttpResponse kept = client_->Send({.method = "POST",
                                             .target = "/share/select/",
                                             .headers = {{"X-Real-IP", "192.0.2.21"}},
                                             .body = R"({"code":")" + code + R"("})"});
    EXPECT_EQ(kept.status, 200) << kept.body;
  }
}

TEST_F(AdminRecordsTest, DeleteAndDownload) {
  Start();
  const std::string text_code = ShareText("hello+%3Cworld%3E", "192.0.2.1");
  // The content has a zero byte in the middle, so its length is given explicitly; a plain literal
  // would end after "a". The file name has a blank, which the download name below shows as an
  // underscore.
  const auto [type, body] = HttpClient::Multipart(
      {{.name = "file", .value = std::string("a\0b", 3), .filename = "my file.bin"}});
  const HttpResponse shared = client_->Send({.method = "POST",
                                             .target = "/share/file/",
                                             .headers = {{"Content-Type", type}},
                                             .body = body});
  ASSERT_EQ(shared.status, 200) << shared.body;
  // The two records are told apart by their text column, which is empty for the uploaded file.
  const std::string file_id = SqlText("SELECT id FROM filecodes WHERE text = ''");
  const std::string text_id = SqlText("SELECT id FROM filecodes WHERE text <> ''");
  // Rebuilds the place of the file from the record, the folder and the stored name under data, so
  // that the deletion further down can be checked on the disk.
  const fs::path stored =
      dir_.path() / "data" /
      SqlText("SELECT file_path || '/' || uuid_file_name FROM filecodes WHERE id = " + file_id);
  ASSERT_TRUE(fs::exists(stored));

  // The same route answers in two forms: a text share as JSON with its text in detail, a file as
  // its raw bytes with the headers of an attachment.
  const HttpResponse text = Admin("GET", "/admin/file/download?id=" + text_id);
  EXPECT_EQ(text.body, R"({"code":200,"detail":"hello \u003cworld\u003e","message":"ok"})");
  const HttpResponse file = Admin("GET", "/admin/file/download?id=" + file_id);
  EXPECT_EQ(file.status, 200);
  EXPECT_TRUE(file.body == std::string("a\0b", 3));
  EXPECT_EQ(file.Header("Content-Disposition"), "attachment; filename*=UTF-8''my_file.bin");
  EXPECT_EQ(file.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(file.Header("Content-Length"), "3");
  EXPECT_EQ(SqlText("SELECT group_concat(used_count || '/' || expired_count) FROM filecodes"),
            "0/-1,0/-1");  // downloads are not retrievals

  // An id that is missing, not a number, zero or negative gets the same answer as one that no
  // record has, not the bad-request answer that the deletion gives for a malformed id.
  for (const char* query : {"", "?id=", "?id=abc", "?id=0", "?id=-1", "?id=999"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(Admin("GET", std::string("/admin/file/download") + query).body, kNotFound);
  }

  const std::pair<const char*, const char*> bad_bodies[] = {{"NoBody", ""},
                                                            {"NotJson", "[1"},
                                                            {"IdAsText", R"({"id":"1"})"},
                                                            {"Negative", R"({"id":-2})"}};
  for (const auto& [name, bad] : bad_bodies) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Admin("DELETE", "/admin/file/delete", bad).body, kBadRequest);
  }
  const char* deleted = R"({"code":200,"detail":"删除成功","message":"ok"})";
  // Deleting an id that does not exist reports success and removes nothing, so repeating a
  // deletion does no harm. The count of 2 confirms it before the real deletion takes both the
  // record and its file.
  EXPECT_EQ(Admin("DELETE", "/admin/file/delete", R"({"id":999})").body, deleted);
  EXPECT_EQ(SqlText("SELECT count(*) FROM filecodes"), "2");
  EXPECT_EQ(Admin("DELETE", "/admin/file/delete", R"({"id":)" + file_id + "}").body, deleted);
  EXPECT_FALSE(fs::exists(stored));
  EXPECT_EQ(SqlText("SELECT count(*) FROM filecodes"), "1");

  // A record whose stored file is gone.
  Sql("INSERT INTO filecodes (id, code, prefix, uuid_file_name, file_path) "
      "VALUES (50, '77777', 'gone', 'gone.bin', 'share/data/nowhere')");
  EXPECT_EQ(Admin("GET", "/admin/file/download?id=50").body, kNotFound);
  EXPECT_EQ(text_code.size(), 5u);
}

TEST_F(AdminTest, LocalFolderListing) {
  Start("CST-8");
  // The test has not made the local folder at this point. The listing must be empty rather than
  // fail, and the folder has to exist afterwards.
  EXPECT_EQ(Admin("GET", "/admin/local/lists").body, R"({"code":200,"detail":[],"message":"ok"})");
  ASSERT_TRUE(fs::is_directory(LocalDir()));
  // A folder inside the local folder must not appear in the listing, which names files alone.
  fs::create_directories(LocalDir() / "folder");
  std::ofstream(LocalDir() / "b.txt") << "abc";
  std::ofstream(LocalDir() / "a b.txt") << "";
  // utimensat sets the modification time, so that is what the member called ctime shows, in the
  // server's zone: 08:00 for midnight UTC. Both files get the same time and "b.txt" is made first,
  // so the expected order comes from the names.
  const struct timespec times[2] = {{1714521600, 0}, {1714521600, 0}};  // 2024-05-01 00:00 UTC
  ASSERT_EQ(utimensat(AT_FDCWD, (LocalDir() / "b.txt").c_str(), times, 0), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, (LocalDir() / "a b.txt").c_str(), times, 0), 0);
  EXPECT_EQ(Admin("GET", "/admin/local/lists").body,
            R"({"code":200,"detail":[{"ctime":"2024-05-01 08:00:00","file":"a b.txt","size":0},)"
            R"({"ctime":"2024-05-01 08:00:00","file":"b.txt","size":3}],"message":"ok"})");
}

TEST_F(AdminTest, LocalFolderDeleteAndShareRefuseNamesOutsideIt) {
  Start();
  // Sets up a file in the folder itself, one in a folder below it and one beside it, to tell apart
  // what may be named from what may not.
  fs::create_directories(LocalDir() / "sub");
  fs::create_directories(LocalDir() / "empty");
  std::ofstream(LocalDir() / "sub" / "inner.txt") << "inner";
  std::ofstream(LocalDir() / "report.txt") << "local content";
  std::ofstream(dir_.path() / "data" / "outside.txt") << "outside";
  // Run after refused requests to show that no file was removed and no record made. It expects an
  // empty table, so its last use has to come before the share that succeeds.
  const auto untouched = [&] {
    EXPECT_TRUE(fs::exists(LocalDir() / "sub" / "inner.txt"));
    EXPECT_TRUE(fs::exists(LocalDir() / "report.txt"));
    EXPECT_TRUE(fs::exists(dir_.path() / "data" / "outside.txt"));
    EXPECT_TRUE(fs::exists(DbPath()));
    EXPECT_EQ(SqlText("SELECT count(*) FROM filecodes"), "0");
  };
  // Several of these do exist, such as the database, the file beside the folder and the one below
  // it, yet all are answered like the missing name. The name has to be that of an entry directly
  // in the local folder, with no separator of either kind.
  const std::string names[] = {"",
                               ".",
                               "..",
                               "../outside.txt",
                               "../parcelhaven.db",
                               "sub/inner.txt",
                               "..\\outside.txt",
                               (dir_.path() / "data" / "outside.txt").string(),
                               "missing.txt"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // Written by the JSON library because one name holds backslashes, which need escaping to
    // arrive as meant.
    const std::string filename = boost::json::serialize(boost::json::value(name));
    EXPECT_EQ(Admin("DELETE", "/admin/local/delete", R"({"filename":)" + filename + "}").body,
              kNotFound);
    EXPECT_EQ(Admin("POST", "/admin/local/share",
                    R"({"expire_value":1,"expire_style":"day","filename":)" + filename + "}")
                  .body,
              kNotFound);
    untouched();
  }
  // A folder that still holds a file is answered as not found and stays, while the empty one is
  // deleted near the end of the test.
  EXPECT_EQ(Admin("DELETE", "/admin/local/delete", R"({"filename":"sub"})").body, kNotFound);

  const std::pair<const char*, const char*> bad_bodies[] = {
      {"NoBody", ""},
      {"NotJson", "report.txt"},
      {"NameNotText", R"({"filename":1})"},
  };
  for (const auto& [name, bad] : bad_bodies) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Admin("DELETE", "/admin/local/delete", bad).body, kBadRequest);
    EXPECT_EQ(Admin("POST", "/admin/local/share", bad).body, kBadRequest);
  }
  // The count has to be a JSON number: "1" in quotes makes the whole body invalid, whereas an
  // unknown style is a readable request and gets its own message.
  EXPECT_EQ(Admin("POST", "/admin/local/share",
                  R"({"filename":"report.txt","expire_value":"1","expire_style":"day"})")
                .body,
            kBadRequest);
  EXPECT_EQ(Admin("POST", "/admin/local/share",
                  R"({"filename":"report.txt","expire_value":1,"expire_style":"week"})")
                .body,
            R"({"code":404,"message":"过期时间类型错误"})");
  // Sets the limit through the update route, with the password that route requires, so it takes
  // effect without a restart.
  const auto upload_size = [&](int size) {
    ASSERT_EQ(
        Admin("PATCH", "/admin/config/update",
              R"({"admin_token":"admin-test-password","uploadSize":)" + std::to_string(size) + "}")
            .status,
        200);
  };
  // One byte below the size of the file must refuse it, so the upload limit holds for local files
  // too. The message shows 12 bytes as 0.00 MB because of the rounding. At 13, exactly the size of
  // the file, the share below succeeds, so the limit itself is allowed.
  upload_size(12);  // the file has 13 bytes
  EXPECT_EQ(Admin("POST", "/admin/local/share",
                  R"({"filename":"report.txt","expire_value":1,"expire_style":"day"})")
                .body,
            R"({"code":404,"message":"大小超过限制,最大为0.00 MB"})");
  upload_size(13);
  untouched();
  // Zero, a negative number and a missing value are refused alike, for styles that count days,
  // hours or retrievals. The size limit has been raised by now, so it cannot be the cause.
  for (const char* expiry :
       {R"("expire_value":0,"expire_style":"day")", R"("expire_value":-1,"expire_style":"count")",
        R"("expire_style":"hour")"}) {
    SCOPED_TRACE(expiry);
    EXPECT_EQ(Admin("POST", "/admin/local/share",
                    std::string(R"({"filename":"report.txt",)") + expiry + "}")
                  .body,
              R"({"code":400,"message":"过期时间数值必须为正整数"})");
  }
  untouched();

  const HttpResponse shared =
      Admin("POST", "/admin/local/share",
            R"({"filename":"report.txt","expire_value":2,"expire_style":"count"})");
  EXPECT_THAT(shared.body, MatchesRegex(R"(\{"code":200,"detail":\{"code":"[0-9]{5}",)"
                                        R"("name":"report.txt"\},"message":"ok"\})"));
  // Sharing copies the file and leaves the original in the folder. The download by record id then
  // shows that the content arrived in the store.
  EXPECT_TRUE(fs::exists(LocalDir() / "report.txt"));
  const std::string id = SqlText("SELECT id FROM filecodes");
  EXPECT_EQ(Admin("GET", "/admin/file/download?id=" + id).body, "local content");

  const char* deleted = R"({"code":200,"detail":"删除成功","message":"ok"})";
  EXPECT_EQ(Admin("DELETE", "/admin/local/delete", R"({"filename":"report.txt"})").body, deleted);
  EXPECT_FALSE(fs::exists(LocalDir() / "report.txt"));
  EXPECT_EQ(Admin("DELETE", "/admin/local/delete", R"({"filename":"empty"})").body, deleted);
  EXPECT_FALSE(fs::exists(LocalDir() / "empty"));
  // Unlike the deletion of a record, a second deletion of the same local file is reported as not
  // found.
  EXPECT_EQ(Admin("DELETE", "/admin/local/delete", R"({"filename":"report.txt"})").body, kNotFound);
}

}  // namespace
}  // namespace stashly::testing
