// The HTTP layer over real loopback connections: a Server with test routes runs in this process.

#include <atomic>
#include <csignal>
#include <functional>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <fcntl.h>
#include <sys/socket.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/json_binding.h"
#include "http/request.h"
#include "http/server.h"
#include "http_client.h"
#include "middleware/cors.h"
#include "temp_dir.h"

namespace stashly::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace asio = boost::asio;
using Awaitable = asio::awaitable<Reply>;

// Shorthand for the 200 text/plain answer with which most of the fixture's routes report what they
// saw; `body` is taken by value and moved into the reply.
Reply Plain(std::string body) { return Reply::Text(200, std::move(body), "text/plain"); }

// Describes a form as "name=value;" for fields and "name:filename:size:memory|disk;" for files.
std::string Describe(const Form& form) {
  std::string text;
  // Fields come first and files after them, whatever their order in the body, so an expected
  // string must be written that way: a field and a 100000-byte file give
  // "expire_style=hour;file:报告.pdf:100000:memory;".
  for (const auto& [name, value] : form.fields) text += name + "=" + value + ";";
  for (const FormFile& file : form.files) {
    text += file.name() + ":" + file.filename() + ":" + std::to_string(file.size()) + ":" +
            (file.InMemory() ? "memory" : "disk") + ";";
  }
  return text;
}

// Fixture for the tests below. The constructor registers the routes, one of the StartServer
// methods builds the server from router_ and runs Serve on a thread of its own, and TearDown stops
// and joins it. A test that needs another route adds it to router_ before starting the server.
class HttpServerTest : public ::testing::Test {
 protected:
  // Several handlers capture `this`, which holds because TearDown joins the serving thread before
  // the fixture's members are destroyed.
  HttpServerTest() {
    router_.Handle("GET", "/hello", [](Request&) -> Awaitable { co_return Plain("hello"); });
    router_.Handle("GET", "/counted", [this](Request&) -> Awaitable {
      // Only this route counts, so handled_ staying 0 shows that a request to /counted never
      // reached its handler.
      ++handled_;
      co_return Plain("counted");
    });
    RouteGroup share(router_, "/share");
    // The group's prefix and this path make "/share/text/". The trailing slash is part of the
    // registered route, and the redirect test depends on it.
    share.Handle("POST", "/text/", [](Request& request) -> Awaitable {
      Result<Form> form = co_await request.ReadForm();
      if (!form) co_return Reply::Text(400, form.error().message, "text/plain");
      co_return Plain(Describe(*form));
    });
    share.Handle("POST", "/keep/", [this](Request& request) -> Awaitable {
      // Moves the uploaded file out of the spill directory without reading it.
      Result<Form> form = co_await request.ReadForm();
      // `form` is tested before it is dereferenced. An unreadable form and one without a "file"
      // part both give an empty 400.
      if (!form || form->File("file") == nullptr) co_return Reply::Empty(400);
      const Result<void> moved = form->File("file")->MoveTo(dir_.path() / "kept");
      co_return Plain(moved ? "kept" : moved.error().message);
    });
    share.Handle("GET", "/select/", [](Request& request) -> Awaitable {
      const std::string* code = request.Query("code");
      // A missing parameter gives "none", while a present but empty one gives an empty body.
      co_return Plain(code ? *code : "none");
    });
    router_.Handle("GET", "/boom", [](Request&) -> Awaitable {
      throw std::runtime_error("handler failed");
      // Never reached, but the co_return is what makes this lambda a coroutine. Without it the
      // body would be an ordinary function that throws at the call instead of when the awaitable
      // is awaited.
      co_return Plain("unreachable");
    });
    router_.Handle("POST", "/json", [](Request& request) -> Awaitable {
      std::string code;
      // The starting values show through when a key is absent or null: {"code":"12345"} answers
      // "12345/0".
      int64_t size = 0;
      const Result<std::string> body = co_await request.ReadJsonBody();
      // A body that cannot be read and one that does not bind give the same 400. The && keeps
      // BindJson away from a failed read, where *body holds no value.
      if (!body || !BindJson(*body, {{"code", &code}, {"size", &size}}))
        co_return Reply::Text(400, "参数错误", "text/plain");
      co_return Plain(code + "/" + std::to_string(size));
    });
    // Never touches the request body, so the answer goes out without waiting for it; the Expect:
    // 100-continue test needs a route like that.
    router_.Handle("POST", "/early", [](Request&) -> Awaitable {
      co_return Reply::Text(423, "refused before the body", "text/plain");
    });
    router_.Handle("GET", "/block", [](Request&) -> Awaitable {
      // Blocks the thread itself rather than suspending the coroutine, so each request in progress
      // takes one work-pool thread out of use for 300 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a slow database, say
      co_return Plain("blocked");
    });
    // Each says which threads run it.
    const auto where = [](Request&) -> Awaitable {
      const auto executor = co_await boost::asio::this_coro::executor;
      // target() gives a non-null pointer only when the type-erased executor wraps exactly this
      // type, so whatever is not a thread_pool executor is reported as "network".
      const bool on_pool = executor.target<boost::asio::thread_pool::executor_type>() != nullptr;
      co_return Plain(on_pool ? "pool" : "network");
    };
    // The same handler is registered twice, so the Dispatch argument is the only difference
    // between the two answers. A route registered without one is expected on the pool.
    router_.Handle("GET", "/where/pool", where);
    router_.Handle("GET", "/where/inline", where, Dispatch::kInline);
    router_.Handle("GET", "/file", [this](Request&) -> Awaitable {
      Reply reply = Reply::Empty(200);
      reply.SetHeader("Content-Type", "application/octet-stream");
      const std::filesystem::path path = dir_.path() / "download";
      // The reply owns the descriptor through UniqueFd, so the file closes when the reply lets go
      // of it. A test must write "download" before asking for it, since file_size throws for a
      // missing file.
      reply.file = FileBody{.fd = UniqueFd(::open(path.c_str(), O_RDONLY)),
                            .offset = 0,
                            .length = static_cast<int64_t>(std::filesystem::file_size(path))};
      co_return reply;
    });
    router_.Handle("GET", "/assets/*filepath", [](Request& request) -> Awaitable {
      // The catch-all value keeps its leading slash: /assets/js/app%2Emin.js answers
      // "/js/app.min.js".
      co_return Plain(request.Param("filepath"));
    });
    router_.Handle("DELETE", "/chunk/upload/:uploadId", [](Request& request) -> Awaitable {
      co_return Plain(request.Param("uploadId"));
    });
  }

  // `multipart_memory` is the size up to which form files stay in memory, 32 MiB unless a test
  // lowers it. The lambda copies it and changes nothing else.
  void StartServer(int64_t multipart_memory = 32 << 20) {
    StartServerWith([multipart_memory](ServerOptions& options) {
      options.limits.multipart_memory = multipart_memory;
    });
  }

  // `adjust` runs after the fixture's own settings and before the server is built, so a test can
  // override any of them but cannot change them later.
  void StartServerWith(const std::function<void(ServerOptions&)>& adjust) {
    std::signal(SIGPIPE, SIG_IGN);  // as main does: sendfile to a closed connection raises it
    ServerOptions options;
    options.limits.spill_dir = spill_dir_;
    options.log_requests = false;
    adjust(options);
    // Made before the server starts, and also needed by SpilledFiles, whose directory_iterator
    // throws when the directory does not exist.
    std::filesystem::create_directories(spill_dir_);
    server_.emplace(router_, options);
    // Both are installed for every test, Recovery first. The failing-handler test expects an empty
    // 500 that still carries the CORS headers, so it covers the two together.
    server_->Use(Recovery());
    server_->Use(CORS());
    // Port 0 lets the kernel pick a free port, so parallel runs do not collide. Listening here,
    // before the thread starts, means port() is known and clients can connect as soon as this
    // method returns. On failure the ASSERT leaves only this helper, with serving_ not started.
    ASSERT_TRUE(server_->Listen(0).has_value());
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }

  void TearDown() override {
    // Stop comes before join because Serve would otherwise keep running and the join would wait
    // forever. Both conditions matter: a test may have failed before the server existed, and the
    // drain test has already joined the thread itself.
    if (server_) server_->Stop();
    if (serving_.joinable()) serving_.join();
  }

  uint16_t port() const { return server_->port(); }
  // Counts what is in the spill directory at this moment; 0 after an answer means that the request
  // left no temporary file behind.
  size_t SpilledFiles() const {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(spill_dir_),
                                             std::filesystem::directory_iterator()));
  }

  // The order of the members matters: spill_dir_ is initialized from dir_, and server_ is built
  // from router_, so it comes later and is destroyed first.
  TempDir dir_;
  const std::filesystem::path spill_dir_ = dir_.path() / "spill";
  Router router_;
  // Atomic because a server thread increments it while the test's thread reads it.
  std::atomic<int> handled_{0};
  std::optional<Server> server_;
  std::thread serving_;
};

// Used on preflight answers, 404s, a 500 and a file download, so these headers are expected
// whatever the outcome of the request.
void ExpectCorsHeaders(const HttpResponse& response) {
  EXPECT_EQ(response.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(response.Header("Access-Control-Allow-Methods"),
            "GET, POST, PUT, DELETE, PATCH, OPTIONS");
  EXPECT_EQ(response.Header("Access-Control-Allow-Headers"),
            "Origin, Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization");
  EXPECT_EQ(response.Header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(response.Header("Access-Control-Max-Age"), "3600");
}

TEST_F(HttpServerTest, OptionsIsAnsweredBeforeAnyHandler) {
  StartServer();
  HttpClient client(port());
  // One path registered for GET, one for POST and one not registered at all: the preflight answer
  // must not depend on whether a route matches.
  for (const char* target : {"/counted", "/share/text/", "/not/registered"}) {
    SCOPED_TRACE(target);
    const HttpResponse response = client.Send({.method = "OPTIONS", .target = target});
    EXPECT_EQ(response.status, 204);
    EXPECT_EQ(response.body, "");
    ExpectCorsHeaders(response);
  }
  EXPECT_EQ(handled_, 0);
  // Only the exact method name counts as OPTIONS.
  EXPECT_EQ(client.Send({.method = "options", .target = "/counted"}).status, 404);
}

TEST_F(HttpServerTest, UnmatchedRequestsGetPlain404) {
  StartServer();
  HttpClient client(port());
  // Covers an unknown path and known paths asked with another method. The latter get the same 404,
  // not a 405.
  for (const auto& [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/nothing"},
                                                        {"PUT", "/share/text/"},
                                                        {"POST", "/hello"},
                                                        {"GET", "/share/text/"}}) {
    SCOPED_TRACE(method + " " + target);
    const HttpResponse response = client.Send({.method = method, .target = target});
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "404 page not found");
    EXPECT_EQ(response.Header("Content-Type"), "text/plain");
    ExpectCorsHeaders(response);
  }
}

// GET is redirected with 301 and the other methods with 307, which obliges a client to repeat the
// same method and body. The slash is added or removed to match the registered route, and the query
// string is kept.
TEST_F(HttpServerTest, TrailingSlashRedirects) {
  StartServer();
  HttpClient client(port());
  struct Case {
    std::string method, target, prefix;
    int status;
    std::string location;
  };
  const Case cases[] = {
      {"POST", "/share/text", "", 307, "/share/text/"},
      {"GET", "/share/select", "", 301, "/share/select/"},
      {"GET", "/share/select?code=12345", "", 301, "/share/select/?code=12345"},
      {"GET", "/hello/", "", 301, "/hello"},
      {"DELETE", "/chunk/upload/abc/", "", 307, "/chunk/upload/abc"},
      {"POST", "/share/text", "/stash", 307, "/stash/share/text/"},
      {"POST", "/share/text", "//evil.example", 307, "/evil.example/share/text/"},
      {"GET", "/hello/", "https://evil.example", 301, "/https/evil.example/hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.prefix);
    HttpRequest request{.method = c.method, .target = c.target};
    if (!c.prefix.empty()) request.headers.emplace_back("X-Forwarded-Prefix", c.prefix);
    const HttpResponse response = client.Send(request);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.Header("Location"), c.location);
  }
  // The redirect leads somewhere that answers.
  EXPECT_EQ(client.Get("/share/select/?code=12345").body, "12345");
}

TEST_F(HttpServerTest, HandlersRunWhereTheirRouteSays) {
  StartServer();
  HttpClient client(port());
  EXPECT_EQ(client.Get("/where/pool").body, "pool");
  EXPECT_EQ(client.Get("/where/inline").body, "network");
}

// Parameters reach the handler as raw bytes after decoding: %20 is a space and %E4%BD%A0 the three
// bytes of one UTF-8 character. "%zz" is not hexadecimal, so the request is refused with 400
// instead of being passed on undecoded.
TEST_F(HttpServerTest, PathParametersArePercentDecoded) {
  StartServer();
  HttpClient client(port());
  EXPECT_EQ(client.Send({.method = "DELETE", .target = "/chunk/upload/a%20b%E4%BD%A0"}).body,
            "a b\xE4\xBD\xA0");
  EXPECT_EQ(client.Get("/assets/js/app%2Emin.js").body, "/js/app.min.js");
  EXPECT_EQ(client.Get("/assets/bad%zz").status, 400);
}

// The exception is expected to end as a 500 with an empty body, so its text does not reach the
// client, and the next request is served normally.
TEST_F(HttpServerTest, FailingHandlerGets500AndServerKeepsServing) {
  StartServer();
  HttpClient client(port());
  const HttpResponse failed = client.Get("/boom");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "");
  ExpectCorsHeaders(failed);
  EXPECT_EQ(client.Get("/hello").body, "hello");
}

TEST_F(HttpServerTest, ReadsUrlEncodedAndMultipartForms) {
  StartServer();
  HttpClient client(port());
  const HttpResponse encoded =
      client.Send({.method = "POST",
                   .target = "/share/text/",
                   .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                   .body = "text=a+b%26c&expire_value=3&expire_style=day"});
  // "+" decodes to a space and "%26" to "&". Decoding has to follow the splitting into fields, or
  // "a+b%26c" would break apart at its own "&".
  EXPECT_EQ(encoded.body, "text=a b&c;expire_value=3;expire_style=day;");

  const auto [type, body] = HttpClient::Multipart(
      {{.name = "expire_style", .value = "hour"},
       {.name = "file", .value = std::string(100000, 'x'), .filename = "报告.pdf"}});
  const HttpResponse multipart = client.Send({.method = "POST",
                                              .target = "/share/text/",
                                              .headers = {{"Content-Type", type}},
                                              .body = body});
  // 100000 bytes are well below the default 32 MiB, so the file stays in memory, and its UTF-8
  // name arrives unchanged.
  EXPECT_EQ(multipart.body, "expire_style=hour;file:报告.pdf:100000:memory;");

  const HttpResponse malformed =
      client.Send({.method = "POST",
                   .target = "/share/text/",
                   .headers = {{"Content-Type", "multipart/form-data; boundary=xyz"}},
                   .body = "--xyz\r\nno colon here\r\n\r\nvalue\r\n--xyz--\r\n"});
  // The part's header line has no colon, so ReadForm returns an error and the route turns it into
  // a 400.
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(client.Get("/hello").body, "hello");
}

TEST_F(HttpServerTest, LargePartsSpillToDiskAndAreRemovedWhenTheRequestEnds) {
  // The 3 MiB part (3 << 20 = 3145728 bytes) is far above this 64 KiB threshold, which is why
  // Describe reports it as "disk".
  StartServer(/*multipart_memory=*/64 << 10);
  HttpClient client(port());
  const std::string content(3 << 20, 'z');  // beyond Beast's default 1 MiB body limit too
  const auto [type, body] =
      HttpClient::Multipart({{.name = "file", .value = content, .filename = "big.bin"}});
  const HttpResponse spilled = client.Send({.method = "POST",
                                            .target = "/share/text/",
                                            .headers = {{"Content-Type", type}},
                                            .body = body});
  EXPECT_EQ(spilled.body, "file:big.bin:3145728:disk;");
  // Checked right after the answer arrives, so the spilled file has to be gone by the time the
  // client has read it.
  EXPECT_EQ(SpilledFiles(), 0u);

  const HttpResponse kept = client.Send({.method = "POST",
                                         .target = "/share/keep/",
                                         .headers = {{"Content-Type", type}},
                                         .body = body});
  EXPECT_EQ(kept.body, "kept");
  // The handler moved the file out of the spill directory, so it must outlive the request at its
  // full size, while the spill directory is empty again.
  EXPECT_EQ(std::filesystem::file_size(dir_.path() / "kept"), content.size());
  EXPECT_EQ(SpilledFiles(), 0u);
}

// The cases fix the binding rules: unknown keys are ignored, missing or null ones leave the
// variable as it was, and a value of another JSON type is refused. That includes 1.0 for an
// integer and "7" in quotes. An empty body, a top-level array and truncated JSON are refused as
// well.
TEST_F(HttpServerTest, BindsJsonStrictly) {
  StartServer();
  HttpClient client(port());
  const std::pair<std::string, std::string> cases[] = {
      {R"({"code":"12345","size":7,"other":[1]})", "12345/7"},
      {R"({"code":"12345"})", "12345/0"},
      {R"({"code":null,"size":null})", "/0"},
      {R"({"code":12345})", "参数错误"},
      {R"({"size":1.0})", "参数错误"},
      {R"({"size":"7"})", "参数错误"},
      {"", "参数错误"},
      {"[]", "参数错误"},
      {"{\"code\":", "参数错误"},
  };
  for (const auto& [json, want] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(client.Send({.method = "POST", .target = "/json", .body = json}).body, want);
  }
}

TEST_F(HttpServerTest, MalformedRequestsGet400AndNeverStopTheServer) {
  StartServer();
  const std::string cases[] = {
      "GARBAGE\r\n\r\n",
      "GET /hello HTTP/9.9\r\n\r\n",
      "GET /hello HTTP/1.1\r\nBad Header Line\r\n\r\n",
      "GET relative HTTP/1.1\r\nHost: x\r\n\r\n",
  };
  for (const std::string& raw : cases) {
    SCOPED_TRACE(raw.substr(0, 40));
    EXPECT_THAT(RawExchange(port(), raw), StartsWith("HTTP/1.1 400"));
  }
  // A broken chunked body reaches the handler as a read error; the server answers and closes.
  const std::string chunked =
      "POST /json HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\n{}\r\n0\r\n\r\n";
  // "ZZ" is not a hexadecimal chunk size, so here the 400 comes from the /json handler, whose
  // ReadJsonBody fails, after the request's head was accepted.
  EXPECT_THAT(RawExchange(port(), chunked), StartsWith("HTTP/1.1 400"));
  HttpClient client(port());
  EXPECT_EQ(client.Get("/hello").body, "hello");
}

TEST_F(HttpServerTest, ExpectContinueIsAnsweredOnlyWhenTheBodyIsWanted) {
  StartServer();
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port()});
  const std::string head =
      "POST /json HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 15\r\n\r\n";
  asio::write(socket, asio::buffer(head));
  char buffer[512];
  // The body has not been sent yet, so these bytes can only be the interim answer, which is due
  // because the /json handler asks for the body.
  const size_t n = socket.read_some(asio::buffer(buffer));
  EXPECT_EQ(std::string(buffer, n), "HTTP/1.1 100 Continue\r\n\r\n");
  // The JSON has 14 bytes and the space after it makes the declared 15; whitespace after the value
  // is valid JSON. One byte less would leave the server waiting for the rest.
  asio::write(socket, asio::buffer(std::string(R"({"code":"abc"})") + " "));
  const size_t m = socket.read_some(asio::buffer(buffer));
  EXPECT_THAT(std::string(buffer, m), HasSubstr("abc/0"));

  // A handler that refuses before reading gets its answer out, and no 100 Continue is sent.
  const std::string refused =
      RawExchange(port(),
                  "POST /early HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: "
                  "1000000000\r\n\r\n");
  // The final answer arrives although none of the declared 1000000000 bytes are ever sent.
  EXPECT_THAT(refused, StartsWith("HTTP/1.1 423"));
  EXPECT_THAT(refused, Not(HasSubstr("100 Continue")));
}

TEST_F(HttpServerTest, StreamsFileReplies) {
  std::string content(5 << 20, '\0');
  // The pattern repeats every 251 bytes, a prime, so a block sent twice or out of place shows up:
  // 65536 leaves 25 when divided by 251, and data shifted by 64 KiB no longer matches.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // requested.
  std::ofstream(dir_.path() / "download", std::ios::binary) << content;
  StartServer();
  HttpClient client(port());
  const HttpResponse response = client.Get("/file");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.Header("Content-Length"), std::to_string(content.size()));
  // Compared inside EXPECT_TRUE so that a failure does not print two 5 MiB strings.
  EXPECT_TRUE(response.body == content);
  ExpectCorsHeaders(response);
  EXPECT_EQ(client.Get("/hello").body, "hello");  // the connection stays usable
}

// Up to 206 connections from one address are open at once here (200 idle, one slow, four blocked
// and the one being checked), so the default connection caps must stay above that.
TEST_F(HttpServerTest, IdleAndSlowClientsDoNotStarveOthers) {
  StartServer();
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> idle;
  for (int i = 0; i < 200; ++i) {
    idle.emplace_back(io).connect({asio::ip::make_address("127.0.0.1"), port()});
  }
  // A client that sends its body a byte at a time, and blocking handlers on the work pool.
  asio::ip::tcp::socket slow(io);
  slow.connect({asio::ip::make_address("127.0.0.1"), port()});
  // Declares 1000 bytes and sends a single one, so the /share/text/ handler stays waiting for its
  // form.
  asio::write(slow, asio::buffer(std::string(
                        "POST /share/text/ HTTP/1.1\r\nHost: x\r\nContent-Type: "
                        "application/x-www-form-urlencoded\r\nContent-Length: 1000\r\n\r\nt")));
  std::vector<std::future<int>> blocked;
  for (int i = 0; i < 4; ++i) {
    // Each request has its own client and thread, as one client would send them one after another.
    blocked.push_back(
        std::async(std::launch::async, [this] { return HttpClient(port()).Get("/block").status; }));
  }
  auto answered =
      std::async(std::launch::async, [this] { return HttpClient(port()).Get("/hello"); });
  // Generous: the point is that it is answered at all while the others wait.
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(answered.get().body, "hello");
  for (auto& status : blocked) EXPECT_EQ(status.get(), 200);
}


// A raw connection from a chosen loopback address, for the tests of limits and timeouts.
class RawConnection {
 public:
  RawConnection(uint16_t port, const char* from = "127.0.0.1") : socket_(io_) {
    socket_.open(asio::ip::tcp::v4());
    socket_.bind({asio::ip::make_address(from), 0});
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
  }
  // Returns once all bytes are written, and throws when the server has closed the connection; the
  // slow-head test treats that as its signal to stop.
  void Send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // Everything received until the server closes the connection or `limit` passes; `closed`
  // tells which.
  std::string ReadAll(std::chrono::milliseconds limit, bool* closed = nullptr) {
    // Splits milliseconds into seconds and microseconds: 2500 ms becomes 2 s and 500000 µs. The
    // timeout applies to each recv, so `limit` bounds the silence between arrivals, not the total
    // time. A limit of 0 would mean no timeout at all.
    const struct timeval timeout {
      .tv_sec = limit.count() / 1000, .tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000)
    };
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string received;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::recv(socket_.native_handle(), chunk, sizeof chunk, 0);
      if (n <= 0) {
        // recv returns 0 when the server closed in an orderly way. A negative result with EAGAIN
        // or EWOULDBLOCK is the timeout; other errors, such as a reset, count as closed too.
        if (closed != nullptr) *closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        return received;
      }
      received.append(chunk, static_cast<size_t>(n));
    }
  }
  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  // Declared before socket_, which is built on it and must be destroyed first.
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
};

TEST_F(HttpServerTest, HostileFramingIsRefusedAndTheServerGoesOn) {
  StartServer();
  struct Case {
    const char* name;
    std::string raw;
    const char* status_line;
  };
  const std::string chunked_head =
      "POST /json HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {"TrailerOver64KiB", chunked_head + "2\r\n{}\r\n0\r\nX-Trailer: " + std::string(100 << 10, 'a') + "\r\n\r\n",
       "HTTP/1.1 4"},
      {"ManyTrailers", chunked_head + "2\r\n{}\r\n0\r\n" + [] {
         std::string trailers;
         // Each trailer is at most 71 bytes, but together they come to about 140 KB, so the
         // refusal has to come from their total and not from one long line.
         for (int i = 0; i < 2000; ++i) trailers += "X-T" + std::to_string(i) + ": " + std::string(60, 'b') + "\r\n";
         return trailers;
       }() + "\r\n",
       "HTTP/1.1 4"},
      {"EndlessChunkSizeLine", chunked_head + "1;" + std::string(1 << 20, 'a'), "HTTP/1.1 400"},
      {"HeaderValueOver64KiB", "GET /hello HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(100 << 10, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"HeaderOf2MiB", "GET /hello HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(2 << 20, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"HeaderLineOver8KiB", "GET /hello HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(9 << 10, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"ManyShortHeaders", "GET /hello HTTP/1.1\r\nHost: x\r\n" + [] {
         std::string headers;
         // No line is longer than 12 bytes, yet all of them add up to 94,890, so only a bound on
         // the whole header can refuse this case.
         for (int i = 0; i < 8000; ++i) headers += "X-H" + std::to_string(i) + ": v\r\n";
         return headers;
       }() + "\r\n",
       "HTTP/1.1 431"},
      {"TargetOver8KiB", "GET /hello?" + std::string(9 << 10, 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 414"},
      {"EncodedLineBreakInPath", "GET /chunk/upload/x%0D%0ASet-Cookie:%20a=b/ HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400"},
      {"EncodedNulInPath", "GET /assets/a%00b HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = RawExchange(port(), c.raw);
    EXPECT_THAT(answer, StartsWith(c.status_line));
    // A line break decoded from the path must not come back as a header of its own. The check runs
    // for every case, though only EncodedLineBreakInPath sends that name.
    EXPECT_THAT(answer, Not(HasSubstr("Set-Cookie")));
    // A new client each time, so the check does not depend on what became of the refused
    // connection.
    EXPECT_EQ(HttpClient(port()).Get("/hello").body, "hello");
  }
}

// The Location is escaped anew: valid escapes such as %22 and %41 stay as they are, while the
// stray "%" of "%zz" becomes %25.
TEST_F(HttpServerTest, RedirectTargetsAreEscaped) {
  StartServer();
  HttpClient client(port());
  const std::pair<std::string, std::string> cases[] = {
      {"/chunk/upload/a%20b%22%3C%25/", "/chunk/upload/a%20b%22%3C%25"},
      {"/chunk/upload/%E4%BD%A0/", "/chunk/upload/%E4%BD%A0"},
      {"/chunk/upload/x/?q=%41%zz", "/chunk/upload/x?q=%41%25zz"},
  };
  for (const auto& [target, location] : cases) {
    SCOPED_TRACE(target);
    const HttpResponse response = client.Send({.method = "DELETE", .target = target});
    EXPECT_EQ(response.status, 307);
    EXPECT_EQ(response.Header("Location"), location);
  }
  // A redirect that would not fit in a header is refused instead.
  const HttpResponse long_one = client.Send(
      {.method = "DELETE", .target = "/chunk/upload/" + std::string(3000, '~') + "%22%22%22/"});
  // "~" needs no escaping, so the Location has only 14 + 3000 + 9 = 3023 characters and the
  // redirect is still given.
  EXPECT_EQ(long_one.status, 307);
  // Bytes beyond ASCII stand bare in the request line and take three times the room escaped.
  const HttpResponse too_long = client.Send(
      {.method = "DELETE", .target = "/chunk/upload/" + std::string(3000, '\xE4') + "/"});
  // The 3000 bytes are accepted in the request line, but escaped as %E4 they would need 9000
  // characters in the Location.
  EXPECT_EQ(too_long.status, 414);
}

// All four timeouts are 800 ms, and each block exercises one rule on a connection of its own. The
// header deadline covers the whole head, while the body's starts again as bytes arrive.
TEST_F(HttpServerTest, StalledClientsAreCutOffAndSteadyOnesAreNot) {
  StartServerWith([](ServerOptions& options) {
    options.timeouts = {.header = std::chrono::milliseconds(800),
                        .body = std::chrono::milliseconds(800),
                        .send = std::chrono::milliseconds(800),
                        .keep_alive = std::chrono::milliseconds(800)};
  });
  const auto started = std::chrono::steady_clock::now();
  {
    SCOPED_TRACE("a head sent a byte at a time outlives its deadline");
    RawConnection slow(port());
    const std::string head = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Padding: aaaaaaaaaaaaaaaa\r\n\r\n";
    std::string answer;
    // About 60 bytes at 50 ms each take some 3 s. No single pause comes near 800 ms, so a 408
    // shows that arriving bytes do not extend the header deadline.
    for (const char c : head) {
      try {
        slow.Send(std::string_view(&c, 1));
      } catch (const std::exception&) {
        break;  // closed
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (std::chrono::steady_clock::now() - started > std::chrono::seconds(10)) break;
    }
    bool closed = false;
    answer = slow.ReadAll(std::chrono::seconds(5), &closed);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 408"));
    EXPECT_TRUE(closed);
  }
  {
    SCOPED_TRACE("a body that stops arriving");
    RawConnection stalled(port());
    // Only 8 of the 100 declared bytes are sent, and then nothing more.
    stalled.Send("POST /json HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"code\":");
    bool closed = false;
    EXPECT_THAT(stalled.ReadAll(std::chrono::seconds(5), &closed), StartsWith("HTTP/1.1 408"));
    EXPECT_TRUE(closed);
  }
  {
    SCOPED_TRACE("a body that arrives slowly but steadily is read whole");
    RawConnection steady(port());
    const std::string body = R"({"code":"slow","size":1})";
    steady.Send("POST /json HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n");
    // The 24 bytes take three times the 800 ms allowed for the body, so this passes only if the
    // timeout counts from the last arrival.
    for (const char c : body) {
      steady.Send(std::string_view(&c, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // 2.4 s in all
    }
    // The connection stays open after the answer, so this returns after 500 ms of silence, before
    // the 800 ms keep-alive limit.
    const std::string answer = steady.ReadAll(std::chrono::milliseconds(500));
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200"));
    EXPECT_THAT(answer, HasSubstr("slow/1"));
  }
  {
    SCOPED_TRACE("an idle keep-alive connection is closed");
    RawConnection idle(port());
    idle.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    bool closed = false;
    // The request does not ask for a close, so `closed` turning true within the 5 s shows that the
    // server ended the idle connection itself.
    const std::string answer = idle.ReadAll(std::chrono::seconds(5), &closed);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200"));
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(HttpClient(port()).Get("/hello").body, "hello");
}

// Whether this process has `path` open.
bool FileIsOpen(const std::filesystem::path& path) {
  // Works because the server runs in this process, so its descriptors appear here. If the
  // directory cannot be opened, the loop has no entries and the answer is false.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_error;
    // A descriptor closed between the listing and this call only sets link_error; the empty path
    // returned then matches nothing.
    if (std::filesystem::read_symlink(entry.path(), link_error) == path) return true;
  }
  return false;
}

TEST_F(HttpServerTest, DownloadThatIsNeverReadIsClosedWithItsFile) {
  const std::filesystem::path path = dir_.path() / "download";
  // 64 MiB is meant to be far more than the socket buffers take in, so the server cannot finish
  // sending while the client reads nothing.
  std::ofstream(path, std::ios::binary) << std::string(64 << 20, 'd');
  StartServerWith([](ServerOptions& options) {
    options.timeouts.send = std::chrono::milliseconds(600);
  });
  RawConnection reader(port());
  const int small = 4096;
  // A small receive buffer keeps the client's kernel from taking in much of the download.
  setsockopt(reader.socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  reader.Send("GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
  bool seen_open = false;
  bool closed_again = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < give_up) {
    const bool open = FileIsOpen(path);
    seen_open = seen_open || open;
    // The file counts as closed only after it was seen open, or the first look, before the handler
    // has run, would pass. Looking every 20 ms is frequent enough, as the file should stay open
    // for at least the 600 ms send timeout.
    if (seen_open && !open) {
      closed_again = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(seen_open);
  EXPECT_TRUE(closed_again);
  EXPECT_EQ(HttpClient(port()).Get("/hello").body, "hello");
}

TEST_F(HttpServerTest, ConnectionsAreCappedPerAddressAndInTotal) {
  StartServerWith([](ServerOptions& options) {
    options.max_connections = 6;
    options.max_connections_per_address = 2;
    options.shared_peer = [](const asio::ip::address& peer) {
      return peer == asio::ip::make_address("127.0.0.9");
    };
  });
  // Asks for "Connection: close" so that ReadAll returns as soon as the answer is complete. The
  // connection ends with the call and does not count afterwards, once the server has noticed.
  const auto hello_from = [this](const char* from) {
    RawConnection connection(port(), from);
    connection.Send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    return connection.ReadAll(std::chrono::seconds(3));
  };
  // Held by pointer because a RawConnection contains an io_context, which cannot be moved when the
  // vector grows.
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 2; ++i) held.push_back(std::make_unique<RawConnection>(port(), "127.0.0.1"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the server accept them
  EXPECT_THAT(hello_from("127.0.0.1"), StartsWith("HTTP/1.1 503"));
  EXPECT_THAT(hello_from("127.0.0.2"), StartsWith("HTTP/1.1 200"));
  // A trusted proxy carries many clients: it is not capped as one address.
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<RawConnection>(port(), "127.0.0.9"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Five are open: one more fits, then the total is reached for everyone.
  EXPECT_THAT(hello_from("127.0.0.9"), StartsWith("HTTP/1.1 200"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the server sees it go
  held.push_back(std::make_unique<RawConnection>(port(), "127.0.0.3"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_THAT(hello_from("127.0.0.4"), StartsWith("HTTP/1.1 503"));
  held.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the server sees them go
  EXPECT_THAT(hello_from("127.0.0.1"), StartsWith("HTTP/1.1 200"));
}

TEST_F(HttpServerTest, BodiesBeyondTheSharedMemoryAreNotRead) {
  StartServerWith([](ServerOptions& options) {
    // All request bodies together may hold 64 KiB in memory. The second request's 100 KiB (102400
    // bytes) exceed that on their own, although the JSON limit would allow them.
    options.body_memory = 64 << 10;
    options.timeouts.body = std::chrono::milliseconds(300);
  });
  HttpClient client(port());
  // Declared over the JSON limit: refused before it is read.
  const std::string over_limit = std::string(R"({"code":")") + std::string(2 << 20, 'x') + "\"}";
  EXPECT_EQ(client.Send({.method = "POST", .target = "/json", .body = over_limit}).body, "参数错误");
  // Within the limit but beyond what all bodies together may hold.
  const std::string over_budget = std::string(R"({"code":")") + std::string(100 << 10, 'x') + "\"}";
  EXPECT_EQ(client.Send({.method = "POST", .target = "/json", .body = over_budget}).body, "参数错误");
  // A small body still binds afterwards, so the refused ones must not have kept any of the shared
  // memory.
  EXPECT_EQ(client.Send({.method = "POST", .target = "/json", .body = R"({"code":"ok"})"}).body,
            "ok/0");
}

// A graceful stop closes the listening socket and the idle connections at once, lets the request
// in flight finish with "Connection: close", and Serve returns after it.
TEST_F(HttpServerTest, DrainFinishesRequestsInFlightAndClosesTheRest) {
  // `entered` tells the test that the handler is running and `release` lets it finish. A second
  // request to /wait would set `entered` twice, which throws.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  router_.Handle("GET", "/wait", [&](Request&) -> Awaitable {
    entered.set_value();
    released.wait();
    co_return Plain("waited");
  });
  StartServer();
  // Kept in a variable so that the port can be tried again after the drain.
  const uint16_t listening = port();
  RawConnection fresh(listening);  // connected, nothing sent yet
  RawConnection kept(listening);   // answered once, then idle
  kept.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  // The connection stays open, so this returns after 300 ms of silence. It also consumes the
  // answer, which the later check for an empty read needs.
  EXPECT_THAT(kept.ReadAll(std::chrono::milliseconds(300)), HasSubstr("hello"));
  RawConnection busy(listening);
  busy.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  // Without this wait, Drain could run before the request reached its handler and would not count
  // it.
  entered.get_future().wait();

  // Only `busy` counts as in flight; `fresh` has sent nothing and `kept` already has its answer.
  EXPECT_EQ(server_->Drain(), 1u);
  EXPECT_THROW(RawConnection{listening}, boost::system::system_error);
  for (RawConnection* idle : {&fresh, &kept}) {
    bool closed = false;
    EXPECT_EQ(idle->ReadAll(std::chrono::seconds(5), &closed), "");
    EXPECT_TRUE(closed);
  }
  // Released only after the idle connections were seen to close, which shows that they do not wait
  // for the request in flight.
  release.set_value();
  bool closed = false;
  const std::string answer = busy.ReadAll(std::chrono::seconds(5), &closed);
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(answer, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(answer, HasSubstr("waited"));
  EXPECT_TRUE(closed);
  // Blocks until Serve returns, so the serving thread is finished before the promises that the
  // handler refers to go out of scope. TearDown then finds nothing to join.
  serving_.join();  // Serve has returned
}

}  // namespace
}  // namespace stashly::testing
