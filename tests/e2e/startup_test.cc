// Starts the real program in a fresh directory and checks what it leaves on disk and in its logs.

#include <csignal>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "http_client.h"
#include "server_process.h"
#include "temp_dir.h"

namespace stashly::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Launches the program as a child process in a temporary directory and checks the files, schema,
// settings, permissions and logs it leaves there. Tests that expect a working server call Start
// and then send requests or open the SQLite file; those with unusable settings or surroundings
// call RunToExit and expect status 1 with a log line naming the cause. The directory belongs to
// the fixture, so a later process in the same test sees what the earlier one left. Where a test
// restarts, the first process lives in its own block so that it ends before the next begins.
std::set<std::string> SchemaObjects(const std::filesystem::path& db_path) {
  SQLite::Database db(db_path.string(), SQLite::OPEN_READONLY);
  SQLite::Statement query(db, "SELECT type || ' ' || name FROM sqlite_master");
  std::set<std::string> objects;
  while (query.executeStep()) objects.insert(query.getColumn(0).getString());
  return objects;
}

// Holds only the directory and no server, because the tests need different environments and
// several prepare the directory before the process exists.
class StartupTest : public ::testing::Test {
 protected:
  std::filesystem::path DbPath() const { return dir_.path() / "data" / "parcelhaven.db"; }

  TempDir dir_;
};

TEST_F(StartupTest, FirstStartCreatesSchemaLogsBannerAndServes) {
  ServerProcess server(dir_.path());
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;

  // The sets must be equal, so an unexpected object fails as surely as a missing one.
  // sqlite_sequence is made by SQLite itself for tables with AUTOINCREMENT.
  EXPECT_EQ(SchemaObjects(DbPath()),
            (std::set<std::string>{
                "table filecodes", "index idx_filecodes_code", "index idx_filecodes_uuid_file_name",
                "index idx_filecodes_expired_at", "index idx_filecodes_created_at",
                "table sqlite_sequence", "table uploadchunk", "index idx_uploadchunk_upload_id",
                "table keyvalue", "index idx_keyvalue_key"}));
  {
    SQLite::Database db(DbPath().string(), SQLite::OPEN_READONLY);
    // WAL mode is recorded in the database file, so a separate connection can see that the server
    // switched it on.
    EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
  }

  const std::string banner = std::to_string(server.port());
  // Four consecutive lines, each with its own timestamp. Joining them in one pattern also proves
  // that nothing is logged between them.
  const std::regex lines(
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ==============================\n"
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} Stashly 文件快传 启动成功\n"
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} 服务监听地址：0\\.0\\.0\\.0:" +
      banner +
      "\n"
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ==============================\n");
  // A search and not a full match, since other lines may surround the banner.
  EXPECT_TRUE(std::regex_search(server.Stderr(), lines)) << server.Stderr();

  HttpClient client(server.port());
  // A preflight request is answered with 204 and the CORS headers, without a form or a login.
  const HttpResponse options = client.Send({.method = "OPTIONS", .target = "/share/text/"});
  EXPECT_EQ(options.status, 204);
  EXPECT_EQ(options.Header("Access-Control-Allow-Origin"), "*");
  const HttpResponse missing = client.Get("/no/such/page");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found");
  EXPECT_EQ(missing.Header("Access-Control-Max-Age"), "3600");
  // The log comes through another process and may arrive after the HTTP answer, so the test waits
  // for the line before looking for its status.
  EXPECT_TRUE(server.WaitForStdout("GET     \"/no/such/page\"")) << server.Stdout();
  EXPECT_THAT(server.Stdout(), HasSubstr("| 404 |"));

  const HttpResponse health = client.Get("/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"database":"ok","status":"ok","storage":"ok"})");
  // Keeps caches from answering a health check with an old result.
  EXPECT_EQ(health.Header("Cache-Control"), "no-store");
}

// The data folder is made 0755 whatever the file-creation mask, and the mode an operator gives it
// afterwards is never changed.
TEST_F(StartupTest, DataFolderIsMade0755AndKeepsTheOperatorsMode) {
  const auto mode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat((dir_.path() / "data").c_str(), &st), 0);
    // Drops the file type and keeps the permission bits with setuid, setgid and sticky, so a stray
    // special bit would be noticed.
    return st.st_mode & 07777;
  };
  // With this mask a plain mkdir with 0755 would give 0700, so the server has to set the mode
  // explicitly.
  const mode_t mask = ::umask(077);  // the server inherits it
  std::string error;
  {
    ServerProcess first(dir_.path());
    // The result is kept so that the mask can be restored first; a failing ASSERT would leave the
    // test with the mask still changed for those after it.
    const bool started = first.Start(&error);
    ::umask(mask);
    ASSERT_TRUE(started) << error;
  }
  EXPECT_EQ(mode(), 0755u);
  // Both modes are stricter than 0755, so a start that reset the folder to its default would be
  // caught. The trace shows them in decimal, as 448 and 488.
  for (const mode_t chosen : {0700, 0750}) {
    SCOPED_TRACE(chosen);
    ASSERT_EQ(::chmod((dir_.path() / "data").c_str(), chosen), 0);
    ServerProcess again(dir_.path());
    ASSERT_TRUE(again.Start(&error)) << error;
    EXPECT_EQ(mode(), chosen);
  }
}

TEST_F(StartupTest, RestartKeepsRowsAndSchema) {
  std::string error;
  {
    ServerProcess first(dir_.path());
    ASSERT_TRUE(first.Start(&error)) << error;
  }
  // Taken after the first process has ended, for comparison with the state after the second start.
  const std::set<std::string> schema = SchemaObjects(DbPath());
  {
    SQLite::Database db(DbPath().string(), SQLite::OPEN_READWRITE);
    // Written directly while no server is running, so the row can survive only if the next start
    // leaves existing data alone.
    db.exec(
        "INSERT INTO filecodes (code, prefix, text, expired_count, created_at) "
        "VALUES ('12345', 'Text', 'hello', -1, '2024-05-01 09:03:07+08:00')");
  }
  ServerProcess second(dir_.path());
  ASSERT_TRUE(second.Start(&error)) << error;
  // A second start must find its tables and indexes and neither add to them nor drop any.
  EXPECT_EQ(SchemaObjects(DbPath()), schema);
  SQLite::Database db(DbPath().string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("SELECT text FROM filecodes WHERE code = '12345'").getString(), "hello");
}

TEST_F(StartupTest, OlderDatabaseGainsMissingColumnAndKeepsRows) {
  // No server has run yet, and SQLite creates a database file but not the directory around it.
  std::filesystem::create_directories(dir_.path() / "data");
  {
    SQLite::Database db(DbPath().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // This table has no upload_id column and no indexes, so the start has to add both.
    db.exec(
        "CREATE TABLE `filecodes` (`id` integer PRIMARY KEY AUTOINCREMENT,`code` text NOT NULL,"
        "`prefix` text DEFAULT \"\",`suffix` text DEFAULT \"\",`uuid_file_name` text,"
        "`file_path` text,`size` integer DEFAULT 0,`text` text,`expired_at` datetime,"
        "`expired_count` integer DEFAULT 0,`used_count` integer DEFAULT 0,`created_at` datetime,"
        "`file_hash` text,`is_chunked` numeric DEFAULT false)");
    db.exec("INSERT INTO filecodes (code, text) VALUES ('ABCDE', 'kept')");
  }
  ServerProcess server(dir_.path());
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  SQLite::Database db(DbPath().string(), SQLite::OPEN_READONLY);
  // The query would fail to compile if the column were still missing. Rows from before it was
  // added hold NULL there.
  SQLite::Statement row(db, "SELECT text, upload_id IS NULL FROM filecodes WHERE code = 'ABCDE'");
  ASSERT_TRUE(row.executeStep());
  EXPECT_EQ(row.getColumn(0).getString(), "kept");
  EXPECT_EQ(row.getColumn(1).getInt(), 1);
  EXPECT_TRUE(SchemaObjects(DbPath()).contains("index idx_filecodes_code"));
}

TEST_F(StartupTest, PortInUseEndsWithFatalLineAndStatusOne) {
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port. The acceptor binds and listens at once and holds
  // the port until the test ends, so the server is sure to find it taken.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::tcp::v4(), 0});
  const std::string port = std::to_string(taken.local_endpoint().port());
  ServerProcess server(dir_.path(), {{"STASHLY_PORT", port}});
  EXPECT_EQ(server.RunToExit(), 1);
  const std::string log = server.Stderr();
  const size_t banner = log.find("服务监听地址：0.0.0.0:" + port);
  const size_t fatal = log.find("服务启动失败，端口:" + port + "被占用：");
  // Both lines must exist before their positions can be compared, since npos is a number too.
  ASSERT_NE(banner, std::string::npos) << log;
  ASSERT_NE(fatal, std::string::npos) << log;
  // The banner is logged before the port is bound, so it appears even in a start that fails.
  EXPECT_LT(banner, fatal);
}

TEST_F(StartupTest, UnopenableDatabaseEndsWithFatalLine) {
  // The temporary stream closes at the end of the statement, so the file is in place before the
  // server tries to use that name as a directory.
  std::ofstream(dir_.path() / "data") << "a file where the data directory should be";
  ServerProcess server(dir_.path());
  EXPECT_EQ(server.RunToExit(), 1);
  EXPECT_THAT(server.Stderr(), HasSubstr("数据库连接失败:"));
}

TEST_F(StartupTest, InvalidPortSettingIsFatal) {
  ServerProcess server(dir_.path(), {{"STASHLY_PORT", "http"}});
  EXPECT_EQ(server.RunToExit(), 1);
  EXPECT_THAT(server.Stderr(), HasSubstr("STASHLY_PORT"));
}

}  // namespace
}  // namespace stashly::testing

namespace stashly::testing {
namespace {

std::string StoredSetting(const std::filesystem::path& db_path, const std::string& key) {
  SQLite::Database db(db_path.string(), SQLite::OPEN_READONLY);
  // The key is bound as a value and joined to the path inside SQL: admin_token becomes
  // $.admin_token.
  SQLite::Statement row(
      db, "SELECT json_extract(value, '$.' || ?) FROM keyvalue WHERE key = 'settings'");
  row.bind(1, key);
  // Without a settings row the placeholder is returned, so the failed comparison says what was
  // missing.
  return row.executeStep() ? row.getColumn(0).getString() : "<no settings row>";
}

TEST_F(StartupTest, FirstStartWithoutPasswordGeneratesOneAndLogsOnlyItsFile) {
  // An empty variable counts as no password, so the server has to make one up.
  ServerProcess server(dir_.path(), {{"STASHLY_ADMIN_PASSWORD", ""}});
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  const std::filesystem::path file = dir_.path() / "data" / "initial-admin-password";
  ASSERT_TRUE(std::filesystem::exists(file));
  // The mask leaves the permission bits alone; the result must be 0600, readable and writable by
  // the owner only.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::string password;
  std::getline(std::ifstream(file), password);
  EXPECT_GE(password.size(), 16u);
  // The file and the stored settings must agree, or the password in the file would not log anyone
  // in.
  EXPECT_EQ(StoredSetting(DbPath(), "admin_token"), password);
  EXPECT_THAT(server.Stderr(), HasSubstr("initial-admin-password"));
  EXPECT_THAT(server.Stderr(), HasSubstr("配置加载完成"));
  // The log names the file but must not contain the password itself, on either stream.
  EXPECT_THAT(server.Stderr() + server.Stdout(), Not(HasSubstr(password)));
}

TEST_F(StartupTest, PasswordFromTheEnvironmentBecomesTheStoredDefault) {
  ServerProcess server(dir_.path(), {{"STASHLY_ADMIN_PASSWORD", "operator-chosen"}});
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  EXPECT_EQ(StoredSetting(DbPath(), "admin_token"), "operator-chosen");
  // The other defaults are stored along with the password; 10485760 is the upload limit of 10 MB.
  EXPECT_EQ(StoredSetting(DbPath(), "uploadSize"), "10485760");
  // A password chosen by the operator leaves nothing to announce, so no file is written.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "data" / "initial-admin-password"));
  EXPECT_THAT(server.Stderr() + server.Stdout(), Not(HasSubstr("operator-chosen")));
}

TEST_F(StartupTest, InvalidFreeDiskReserveIsFatal) {
  // A negative number, a number with a unit, and one too large for 64 bits. The last must be
  // refused and not wrapped or cut to the maximum.
  for (const char* value : {"-1", "1GB", "99999999999999999999"}) {
    SCOPED_TRACE(value);
    ServerProcess server(dir_.path(), {{"STASHLY_MIN_FREE_DISK", value}});
    EXPECT_EQ(server.RunToExit(), 1);
    EXPECT_THAT(server.Stderr(), HasSubstr(std::string("STASHLY_MIN_FREE_DISK 无效: ") + value));
  }
}

TEST_F(StartupTest, InvalidTrustedProxyIsFatal) {
  // The first entry is valid, so this shows that one bad entry stops the start and that a host
  // name is not accepted as a proxy address.
  ServerProcess server(dir_.path(), {{"STASHLY_TRUSTED_PROXIES", "10.0.0.0/8,proxy.local"}});
  EXPECT_EQ(server.RunToExit(), 1);
  EXPECT_THAT(server.Stderr(), HasSubstr("proxy.local"));
}

// JSON logs carry the request line's fields one object a line, and neither log holds a download
// key or a retrieval code.
TEST_F(StartupTest, JsonLogsKeepSecretsOut) {
  ServerProcess server(dir_.path(), {{"STASHLY_LOG_FORMAT", "json"}});
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  HttpClient client(server.port());
  const auto [type, body] =
      HttpClient::Multipart({{.name = "file", .value = "logged?", .filename = "a.txt"}});
  const HttpResponse shared = client.Send({.method = "POST",
                                           .target = "/share/file/",
                                           .headers = {{"Content-Type", type}},
                                           .body = body});
  ASSERT_EQ(shared.status, 200) << shared.body;
  const std::string code(boost::json::parse(shared.body).at("detail").at("code").as_string());
  const HttpResponse selected = client.Get("/share/select/?code=" + code);
  ASSERT_EQ(selected.status, 200);
  // The code now travels in the body and the answer brings the download link, so code and key have
  // both passed through the server before the logs are searched.
  const HttpResponse found = client.Send({.method = "POST",
                                          .target = "/share/select/",
                                          .headers = {{"Content-Type", "application/json"}},
                                          .body = R"({"code":")" + code + R"("})"});
  const std::string link(boost::json::parse(found.body).at("detail").at("text").as_string());
  // Takes what stands between key= and the ampersand. In /share/download?key=ab&code=1, key= is at
  // 16 and the ampersand at 22, so the length is 22 - 16 - 4 = 2.
  const std::string key =
      link.substr(link.find("key=") + 4, link.find('&') - link.find("key=") - 4);
  ASSERT_EQ(client.Get(link).body, "logged?");
  ASSERT_TRUE(server.WaitForStdout(R"("path":"/share/download?key=***\u0026code=***")"))
      << server.Stdout();

  std::istringstream lines(server.Stdout());
  int requests = 0;
  for (std::string line; std::getline(lines, line);) {
    SCOPED_TRACE(line);
    // parse throws on a line that is not valid JSON, so plain text mixed into the log fails the
    // test.
    const boost::json::object record = boost::json::parse(line).as_object();
    if (record.contains("level")) continue;  // a database statement's line
    for (const char* field :
         {"client", "latency", "latency_us", "method", "path", "status", "time"}) {
      EXPECT_TRUE(record.contains(field)) << field;
    }
    ++requests;
  }
  // The upload, the two retrievals and the download, one line each.
  EXPECT_EQ(requests, 4);
  std::istringstream service(server.Stderr());
  for (std::string line; std::getline(service, line);) {
    SCOPED_TRACE(line);
    const boost::json::object record = boost::json::parse(line).as_object();
    // Nothing in this run should rise to a warning or an error.
    EXPECT_EQ(record.at("level"), "info");
    EXPECT_TRUE(record.contains("message") && record.contains("time"));
  }
  for (const std::string& secret : {code, key}) {
    EXPECT_THAT(server.Stdout() + server.Stderr(), Not(HasSubstr(secret))) << secret;
  }
}

TEST_F(StartupTest, LogLevelAboveInfoLeavesRequestsOutAndBadLogSettingsAreFatal) {
  {
    // The port is chosen beforehand because the banner that names it is not logged at this level.
    const uint16_t port = FreePortBelowTheEphemeralRange();
    ServerProcess server(dir_.path(),
                         {{"STASHLY_LOG_LEVEL", "warn"}, {"STASHLY_PORT", std::to_string(port)}});
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    HttpClient client(server.port());
    EXPECT_EQ(client.Get("/robots.txt").status, 200);
    EXPECT_EQ(client.Get("/healthz").status, 200);
    server.Signal(SIGTERM);
    // SIGTERM must lead to an orderly end with status 0. Waiting for it also means that the output
    // is complete when it is compared.
    EXPECT_EQ(server.WaitForExit(std::chrono::seconds(10)), 0);
    EXPECT_EQ(server.Stdout(), "");
    EXPECT_THAT(server.Stderr(), Not(HasSubstr("启动成功")));
  }
  // Each pair has one bad value, so the fatal line must name that very variable and repeat what it
  // was given.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"STASHLY_LOG_LEVEL", "loud"}, {"STASHLY_LOG_FORMAT", "xml"}}) {
    ServerProcess server(dir_.path(), {{name, value}});
    EXPECT_EQ(server.RunToExit(), 1);
    EXPECT_THAT(server.Stderr(), HasSubstr(name + " 无效: " + value));
  }
}

}  // namespace
}  // namespace stashly::testing
