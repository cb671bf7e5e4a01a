// The real program's life beyond serving: its graceful stop, its command line, and backups made
// while it runs and restored into a fresh directory.

#include <atomic>
#include <csignal>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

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
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Runs the service binary as a child process on a temporary directory and judges it from outside:
// by HTTP answers, exit status, captured output and the files it leaves. A test starts the service
// through the fixture, puts requests in flight, then sends a signal or runs a second command
// beside it. The checks on the database file follow, after an exit or on a restored copy. What was
// uploaded is proved by uploading generated bytes, keeping them, and fetching them again by share
// code from a newly started service on the same or the restored directory.
constexpr const char* kPassword = "lifecycle-test-password";

// Repeatable pseudo-random content: std::mt19937 yields the same sequence for the same seed on
// every platform, and each draw is cut to its low 8 bits. The result may contain zero bytes and
// line breaks, so it also exercises binary handling.
std::string Bytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// Throws when the body is not JSON or lacks detail.code, so callers check for status 200 first.
std::string CodeOf(const HttpResponse& response) {
  return std::string(boost::json::parse(response.body).at("detail").at("code").as_string());
}

// Reads the share codes straight from the database file, bypassing the service. OPEN_READONLY
// makes a missing file throw instead of being created empty, so an empty set really means a table
// without rows.
std::set<std::string> Codes(const fs::path& workdir) {
  SQLite::Database db((workdir / "data/parcelhaven.db").string(), SQLite::OPEN_READONLY);
  SQLite::Statement query(db, "SELECT code FROM filecodes");
  std::set<std::string> codes;
  while (query.executeStep()) codes.insert(query.getColumn(0).getString());
  return codes;
}

// The write-ahead log holds nothing: the database file alone has every row.
bool LogIsEmpty(const fs::path& workdir) {
  const fs::path wal = workdir / "data/parcelhaven.db-wal";
  // With an error_code file_size does not throw; on failure it returns the largest uintmax_t,
  // which is not 0, so the log then counts as not empty.
  std::error_code error;
  return !fs::exists(wal) || fs::file_size(wal, error) == 0;
}

// A file upload whose head is accepted ("100 Continue") and whose body is half sent.
class UploadInFlight {
 public:
  // Returns with the server waiting for the second half of the body. Content-Length announces the
  // whole multipart body, so the request stays in progress until SendTheRest. The checks are
  // EXPECT_ because gtest's ASSERT_ macros return from the function and cannot be used in a
  // constructor.
  UploadInFlight(uint16_t port, const std::string& content) : connection_(port) {
    const auto [type, body] =
        HttpClient::Multipart({{.name = "file", .value = content, .filename = "in-flight.bin"}});
    // The integer division gives an odd byte to the rest: a body of 101 bytes is sent as 50 now
    // and 51 later. The first half below uses the same split point, so nothing is lost or sent
    // twice.
    rest_ = body.substr(body.size() / 2);
    EXPECT_TRUE(connection_.Send(
        RequestHead("POST", "/share/file/",
                    "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nExpect: 100-continue\r\nX-Real-IP: 198.51.100.9\r\n")));
    // Waiting for the interim answer before sending body bytes proves that the server has read the
    // head and accepted the request; a signal sent afterwards meets a request already in progress.
    const std::optional<HttpResponse> go_on = connection_.ReadResponse();
    EXPECT_TRUE(go_on && go_on->status == 100);
    EXPECT_TRUE(connection_.Send(body.substr(0, body.size() / 2)));
  }

  RawConnection& connection() { return connection_; }
  bool SendTheRest() { return connection_.Send(rest_); }

 private:
  RawConnection connection_;
  // The unsent tail of the multipart body, closing boundary included.
  std::string rest_;
};

// gtest builds a new fixture for each test, so no data carries over between tests. Within one test
// Start may be called again on the same directory, which is how a restart with the existing data
// is checked.
class LifecycleTest : public ::testing::Test {
 protected:
  // Starts the service in `workdir` with a stop grace of `grace` seconds.
  std::unique_ptr<ServerProcess> Start(const fs::path& workdir, const std::string& grace = "20") {
    auto server = std::make_unique<ServerProcess>(
        workdir, std::map<std::string, std::string>{{"STASHLY_ADMIN_PASSWORD", kPassword},
                                                    {"STASHLY_SHUTDOWN_GRACE", grace}});
    std::string error;
    // A failed start is recorded but the pointer is still returned, since ASSERT_ cannot be used
    // in a function that returns a value.
    EXPECT_TRUE(server->Start(&error)) << error;
    return server;
  }

  // What retrieving `code` gives: the text of a text share, the downloaded bytes of a file.
  static std::string Retrieve(HttpClient& client, const std::string& code) {
    // Selecting comes first because a code alone does not lead to the content: the answer carries
    // either the text itself or the target to download from. The code is pasted into the JSON
    // unescaped, so it must hold no quotes or backslashes.
    const HttpResponse selected = client.Send({.method = "POST",
                                               .target = "/share/select/",
                                               .headers = {{"Content-Type", "application/json"}},
                                               .body = R"({"code":")" + code + R"("})"});
    // A failure becomes a marker such as "<status 404>", which differs from the uploaded content,
    // so the caller's comparison fails without a separate status check.
    if (selected.status != 200) return "<status " + std::to_string(selected.status) + ">";
    const boost::json::value detail = boost::json::parse(selected.body).at("detail");
    const std::string text(detail.at("text").as_string());
    // The name "Text" is what tells a text share from a file here; the uploads in these tests use
    // other file names. For a file, the field called text holds the download target.
    if (detail.at("name").as_string() == "Text") return text;
    return client.Get(text).body;
  }

  // As a fixture member it outlives the ServerProcess objects local to a test body.
  TempDir dir_;
};

// The request log's line for `request` (method and path as they end the line) in `out`: its
// time, status, latency, client and request in their columns.
void ExpectRequestLine(const std::string& out, const std::string& request) {
  // Takes the first line that ends with the request; the newline in the search keeps a longer path
  // with the same beginning from matching.
  const size_t end = out.find(request + "\n");
  ASSERT_NE(end, std::string::npos) << out;
  // For the very first line rfind finds no newline and returns npos; adding 1 wraps to 0, the
  // start of the output.
  const size_t start = out.rfind('\n', end) + 1;
  const std::string line = out.substr(start, end - start + request.size());
  EXPECT_THAT(line, MatchesRegex("\\[STASHLY\\] [0-9]{4}/[0-9]{2}/[0-9]{2} - [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                 "\\| 200 \\| +[0-9]+\\.[0-9]{3}(µs|ms|s) \\| +[0-9.]+ \\| .*"))
      << line;
  // The latency takes 12 characters (µ is one, of two bytes), the client 15.
  const size_t latency = line.find(" | ", line.find(" | ") + 3) + 3;
  // Each search steps over a three-character separator, so latency and client are the offsets
  // where those columns begin, padding included. Subtracting 3 from client gives the end of the
  // latency column.
  const size_t client = line.find(" | ", latency) + 3;
  const std::string latency_field = line.substr(latency, client - 3 - latency);
  const bool micro = latency_field.find("µ") != std::string::npos;
  // size() counts bytes, so a column 12 characters wide measures 13 when it holds the two-byte µ.
  // The client column's 15 characters fit the longest dotted IPv4 address.
  EXPECT_EQ(latency_field.size(), micro ? 13u : 12u) << line;
  EXPECT_EQ(line.find(" | ", client), client + 15) << line;
}

TEST_F(LifecycleTest, StopLetsTheUploadInFlightFinishAndClosesTheRest) {
  std::unique_ptr<ServerProcess> server = Start(dir_.path());
  ASSERT_NE(server->port(), 0);
  RawConnection idle(server->port());
  ASSERT_TRUE(idle.Send(RequestHead("GET", "/robots.txt", "")));
  // Reading the whole answer is what makes this connection idle. Were it still being served, the
  // log below would count 2 requests in progress instead of 1.
  ASSERT_EQ(idle.ReadResponse()->status, 200);  // kept alive, then idle
  const std::string content = Bytes(2 << 20, 1);
  UploadInFlight upload(server->port(), content);

  server->Signal(SIGTERM);
  // A signal is handled asynchronously, so the test waits for the message that accepting has
  // stopped; a connection tried earlier could still succeed.
  ASSERT_TRUE(server->WaitForStderr("已停止接收新连接")) << server->Stderr();
  EXPECT_THROW(RawConnection(server->port()), std::runtime_error);
  // Closed at once, not after the grace period.
  EXPECT_TRUE(idle.WaitClosed(seconds(5)));
  ASSERT_TRUE(upload.SendTheRest());
  const std::optional<HttpResponse> answer = upload.connection().ReadResponse();
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(answer->Header("Connection"), "close");
  // Well within the 20 s grace: nothing else held the stop.
  EXPECT_EQ(server->WaitForExit(seconds(10)), 0) << server->Stderr();
  EXPECT_TRUE(LogIsEmpty(dir_.path()));
  // The request log is written in batches: the last line still reaches it at a normal stop.
  EXPECT_THAT(server->Stdout(), HasSubstr("POST    \"/share/file/\"")) << server->Stdout();
  ExpectRequestLine(server->Stdout(), "GET     \"/robots.txt\"");
  const std::string log = server->Stderr();
  // Each search starts where the previous step was found, so the messages must appear in this
  // order. Once one is missing, at is npos and the later steps fail too.
  size_t at = 0;
  for (const char* step : {"等待 1 个进行中的请求完成，最多 20 秒", "HTTP 服务已停止",
                           "定时任务已停止", "数据库已关闭", "服务已退出"}) {
    SCOPED_TRACE(step);
    at = log.find(step, at);
    EXPECT_NE(at, std::string::npos) << log;
  }

  // A second process on the same directory shows that the upload finished during the stop was
  // stored durably. Comparing inside EXPECT_TRUE keeps a mismatch from printing 2 MiB of binary
  // data.
  std::unique_ptr<ServerProcess> again = Start(dir_.path());
  HttpClient client(again->port());
  EXPECT_TRUE(Retrieve(client, CodeOf(*answer)) == content);
}

TEST_F(LifecycleTest, RequestThatOutlivesTheGraceIsCutAndTheProcessStillEndsWell) {
  std::unique_ptr<ServerProcess> server = Start(dir_.path(), "0.5");
  UploadInFlight upload(server->port(), Bytes(1 << 20, 2));
  // Taken before the signal, so the measured time covers the whole stop: 0.5 s of grace plus 3 s
  // of margin, 3.5 s at most.
  const auto signalled = std::chrono::steady_clock::now();
  server->Signal(SIGTERM);
  EXPECT_EQ(server->WaitForExit(seconds(10)), 0) << server->Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, milliseconds(500) + seconds(3));
  EXPECT_TRUE(upload.connection().WaitClosed(seconds(1)));
  EXPECT_THAT(server->Stderr(), HasSubstr("0.5 秒已到，关闭剩余的 1 个连接"));
  // The half-sent upload must leave no share behind. The file is read after the exit, when the
  // process can no longer change it.
  EXPECT_TRUE(Codes(dir_.path()).empty());
  EXPECT_TRUE(LogIsEmpty(dir_.path()));
}

TEST_F(LifecycleTest, SecondSignalEndsTheProcessAtOnce) {
  // A grace of 30 s is far beyond the 5 s allowed for the exit below, so waiting out the grace
  // cannot make this test pass.
  std::unique_ptr<ServerProcess> server = Start(dir_.path(), "30");
  UploadInFlight upload(server->port(), Bytes(1 << 20, 3));
  server->Signal(SIGTERM);
  // The first signal must have taken effect before the second is sent, or the two could not be
  // told apart as a first and a repeated request.
  ASSERT_TRUE(server->WaitForStderr("已停止接收新连接")) << server->Stderr();
  server->Signal(SIGINT);
  // The shell convention for death by signal: SIGINT is 2, so the status is 130.
  EXPECT_EQ(server->WaitForExit(seconds(5)), 128 + SIGINT);
  EXPECT_THAT(server->Stderr(), HasSubstr("再次收到 SIGINT 信号，立即退出"));
}

TEST_F(LifecycleTest, InvalidGraceIsFatal) {
  for (const char* value : {"-1", "soon", "1e12"}) {
    SCOPED_TRACE(value);
    ServerProcess server(dir_.path(), {{"STASHLY_SHUTDOWN_GRACE", value}});
    // The process has to end by itself: a bad value stops the start with status 1 and is quoted in
    // the message, rather than being replaced by a default.
    EXPECT_EQ(server.RunToExit(), 1);
    EXPECT_THAT(server.Stderr(), HasSubstr(std::string("STASHLY_SHUTDOWN_GRACE 无效: ") + value));
  }
}

TEST_F(LifecycleTest, CommandLine) {
  // The two output checks differ in strictness: an empty out demands that nothing was printed,
  // while an empty err is a part of any text and so demands nothing. Status 2 marks wrong usage, 1
  // a well-formed command that failed.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;  // a regular expression for the whole of standard output
    std::string err;  // a part of standard error
  } cases[] = {
      {{"--help"}, 0, "Usage: stashly \\[COMMAND\\].*", ""},
      {{"--version"}, 0, "stashly [0-9]+\\.[0-9]+\\.[0-9]+\n", ""},
      {{"--frobnicate"}, 2, "", "unknown argument: --frobnicate\nUsage: stashly"},
      {{"backup"}, 2, "", "backup takes one argument"},
      {{"restore", "no-such-backup"}, 1, "", "no-such-backup is not a finished backup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    // A new object for each case, so its captured output belongs to one command.
    ServerProcess program(dir_.path());
    EXPECT_EQ(program.RunCommand(c.args), c.status);
    EXPECT_THAT(program.Stdout(), MatchesRegex(c.out));
    EXPECT_THAT(program.Stderr(), HasSubstr(c.err));
    EXPECT_FALSE(fs::exists(dir_.path() / "data"));  // nothing was served
  }
  ServerProcess help(dir_.path());
  ASSERT_EQ(help.RunCommand({"--help"}), 0);
  for (const char* setting :
       {"STASHLY_PORT", "STASHLY_ADMIN_PASSWORD", "STASHLY_TRUSTED_PROXIES",
        "STASHLY_HEADER_TIMEOUT", "STASHLY_BODY_TIMEOUT", "STASHLY_SEND_TIMEOUT",
        "STASHLY_KEEPALIVE_TIMEOUT", "STASHLY_MAX_CONNECTIONS", "STASHLY_MAX_CONNECTIONS_PER_IP",
        "STASHLY_MIN_FREE_DISK", "STASHLY_SHUTDOWN_GRACE", "STASHLY_LOG_LEVEL",
        "STASHLY_LOG_FORMAT", "STASHLY_METRICS_LISTEN"}) {
    // The line breaks on both sides demand a line of its own: STASHLY_MAX_CONNECTIONS is not
    // satisfied by the line for STASHLY_MAX_CONNECTIONS_PER_IP.
    EXPECT_THAT(help.Stdout(), HasSubstr(std::string("\n  ") + setting + "\n"));
  }
}

// The status of signing in with `password`.
int SignIn(HttpClient& client, const std::string& password) {
  // Built as an object so that serialize escapes whatever the password contains.
  boost::json::object body{{"password", password}};
  return client
      .Send({.method = "POST",
             .target = "/admin/login",
             .headers = {{"Content-Type", "application/json"}},
             .body = boost::json::serialize(body)})
      .status;
}

// An operator who lost the password gets a new one that replaces both the first password and
// one changed in the console; it is written to a file only its owner reads, and never shown.
// The command will not run beside the service.
TEST_F(LifecycleTest, ResetAdminPasswordReplacesEveryEarlierPassword) {
  std::unique_ptr<ServerProcess> server = Start(dir_.path());
  {
    HttpClient client(server->port());
    const HttpResponse login =
        client.Send({.method = "POST",
                     .target = "/admin/login",
                     .headers = {{"Content-Type", "application/json"}},
                     .body = R"({"password":")" + std::string(kPassword) + R"("})"});
    ASSERT_EQ(login.status, 200) << login.body;
    const std::string token(boost::json::parse(login.body).at("detail").at("token").as_string());
    // Changing admin_token changes the sign-in password, so two earlier passwords exist by the
    // time of the reset, and both must be refused at the end.
    const HttpResponse changed = client.Send(
        {.method = "PATCH",
         .target = "/admin/config/update",
         .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}},
         .body = R"({"admin_token":"changed-in-the-console"})"});
    ASSERT_EQ(changed.status, 200) << changed.body;
  }
  // Has to run before the SIGTERM below, as the refusal is caused by the service still using the
  // directory.
  ServerProcess beside(dir_.path());
  EXPECT_EQ(beside.RunCommand({"reset-admin-password"}), 1);
  EXPECT_THAT(beside.Stderr(), HasSubstr("stop it first"));
  server->Signal(SIGTERM);
  ASSERT_EQ(server->WaitForExit(seconds(10)), 0) << server->Stderr();

  ServerProcess reset(dir_.path());
  ASSERT_EQ(reset.RunCommand({"reset-admin-password"}), 0) << reset.Stderr();
  const fs::path file = dir_.path() / "data/initial-admin-password";
  std::string password;
  // Drops the line break. If the file is missing, the password stays empty and the pattern check
  // below fails.
  std::getline(std::ifstream(file), password);
  EXPECT_THAT(password, MatchesRegex("[A-Za-z0-9]{24}"));
  // The mask removes bits such as setuid, leaving the nine permission bits to equal 0600.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THAT(reset.Stdout(), HasSubstr("initial-admin-password"));
  EXPECT_THAT(reset.Stdout() + reset.Stderr(), Not(HasSubstr(password)));

  server = Start(dir_.path());
  HttpClient client(server->port());
  EXPECT_EQ(SignIn(client, password), 200);
  EXPECT_EQ(SignIn(client, "changed-in-the-console"), 401);
  EXPECT_EQ(SignIn(client, kPassword), 401);
  EXPECT_THAT(server->Stdout() + server->Stderr(), Not(HasSubstr(password)));
}

// Shares are made before and during the backup; the restored service answers every share its
// database holds with the bytes that were uploaded, and holds every share made before.
TEST_F(LifecycleTest, BackupWhileUploadsRunRestoresEveryShareIdentically) {
  const fs::path live_dir = dir_.path() / "live";
  const fs::path backup_dir = dir_.path() / "backup";
  // The live and restored directories are created below; the backup directory is left for the
  // command to create.
  const fs::path restored_dir = dir_.path() / "restored";
  fs::create_directories(live_dir);
  fs::create_directories(restored_dir);
  std::unique_ptr<ServerProcess> live = Start(live_dir);

  std::mutex mu;
  std::map<std::string, std::string> uploaded;  // code -> content; guarded by mu
  const auto share = [&](HttpClient& client, int i) {
    const std::string ip = "203.0." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
    const bool text = i % 3 == 0;
    const std::string content = text ? "text number " + std::to_string(i)
                                     : Bytes(static_cast<size_t>(i) * 7919 % (600 << 10) + 1, i);
    const auto [type, body] = HttpClient::Multipart(
        {text ? HttpClient::Part{.name = "text", .value = content}
              : HttpClient::Part{.name = "file", .value = content, .filename = "f.bin"}});
    const HttpResponse shared = client.Send({.method = "POST",
                                             .target = text ? "/share/text/" : "/share/file/",
                                             .headers = {{"Content-Type", type}, {"X-Real-IP", ip}},
                                             .body = body});
    ASSERT_EQ(shared.status, 200) << shared.body;
    // Locked only after the answer has arrived, so the mutex is not held during a request.
    std::lock_guard lock(mu);
    uploaded[CodeOf(shared)] = content;
  };
  {
    HttpClient client(live->port());
    for (int i = 0; i < 12; ++i) share(client, i);
  }
  std::map<std::string, std::string> before;
  {
    std::lock_guard lock(mu);
    before = uploaded;
  }
  std::atomic<bool> stop{false};
  // Counts the loop's completed passes. The backup waits for three of them, so uploads are known
  // to be running when it begins.
  std::atomic<int> during{0};
  std::thread uploader([&] {
    HttpClient client(live->port());
    // stop is read between shares, so the current upload is finished and recorded before the
    // thread ends. The bound of 2000 ends the loop even if the backup never does.
    for (int i = 12; i < 2000 && !stop; ++i, ++during) share(client, i);
  });
  while (during < 3) std::this_thread::sleep_for(milliseconds(5));
  ServerProcess backup(live_dir, {}, STASHLY_BINARY, "backup");
  const std::optional<int> backed_up = backup.RunCommand({"backup", backup_dir.string()});
  // The thread is stopped and joined before the result is asserted: a failing ASSERT_ returns, and
  // destroying a std::thread that is still joinable terminates the whole test program. After the
  // join, uploaded can be read without the mutex.
  stop = true;
  uploader.join();
  ASSERT_EQ(backed_up, 0) << backup.Stderr();
  EXPECT_THAT(backup.Stdout(), HasSubstr("(100%)"));
  live->Signal(SIGTERM);
  ASSERT_EQ(live->WaitForExit(seconds(10)), 0);

  ServerProcess restore(restored_dir, {}, STASHLY_BINARY, "restore");
  ASSERT_EQ(restore.RunCommand({"restore", backup_dir.string()}), 0) << restore.Stderr();
  std::unique_ptr<ServerProcess> restored = Start(restored_dir);
  const std::set<std::string> codes = Codes(restored_dir);
  // Shares made during the backup may or may not be in it, so presence is demanded just for the
  // earlier twelve.
  for (const auto& [code, content] : before) EXPECT_TRUE(codes.contains(code)) << code;
  HttpClient client(restored->port());
  for (const std::string& code : codes) {
    SCOPED_TRACE(code);
    // A restored code that no upload returned is an error too. The check also keeps operator[]
    // below from inserting an empty entry.
    ASSERT_TRUE(uploaded.contains(code));
    EXPECT_TRUE(Retrieve(client, code) == uploaded[code]);
  }
}

}  // namespace
}  // namespace stashly::testing
