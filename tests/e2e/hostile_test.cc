// Requests a stranger might send the real program: each is refused or cut off, and the server
// then answers a fresh request normally.

#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "http_client.h"
#include "server_process.h"
#include "temp_dir.h"

namespace stashly::testing {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class HostileTest : public ::testing::Test {
 protected:
  void Start(std::map<std::string, std::string> env = {},
             std::optional<rlim_t> descriptor_limit = std::nullopt) {
    env.emplace("STASHLY_ADMIN_PASSWORD", "hostile-test-password");
    server_.emplace(dir_.path(), std::move(env));
    if (descriptor_limit) server_->set_descriptor_limit(*descriptor_limit);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
  }

  bool Answers() { return HttpClient(server_->port()).Get("/robots.txt").status == 200; }

  // The server's resident memory in KiB.
  int64_t ResidentKiB() const {
    std::ifstream status("/proc/" + std::to_string(server_->pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
    }
    return -1;
  }

  TempDir dir_;
  std::optional<ServerProcess> server_;
};

TEST_F(HostileTest, PathsOutsideTheServedFoldersAreJudgedBeforeTheFileSystem) {
  Start();
  HttpClient client(server_->port());
  const std::string up = "/assets/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e";
  const HttpResponse existing = client.Get(up + "/etc/passwd");
  const HttpResponse missing = client.Get(up + "/etc/no-such-file-here");
  EXPECT_EQ(existing.status, 400);
  EXPECT_EQ(existing.status, missing.status);
  EXPECT_EQ(existing.body, missing.body);
  for (const char* target : {"/assets/..%2f..%2fetc%2fpasswd", "/assets/..\\..\\etc\\passwd"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(client.Get(target).status, 400);
  }
  EXPECT_TRUE(Answers());
}

TEST_F(HostileTest, EndlessChunkSizeLineIsCutOffWithinTheConnectionBound) {
  Start();
  const int64_t before = ResidentKiB();
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), server_->port()});
  asio::write(socket, asio::buffer(std::string(
                          "POST /admin/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                          "Content-Type: application/json\r\n\r\n1;")));
  const std::string endless(1 << 20, 'a');
  boost::system::error_code ec;
  size_t sent = 0;
  // The server stops reading once the line passes its bound, answers and closes; what the
  // kernel still takes meanwhile is dropped unread.
  while (!ec && sent < (64u << 20)) sent += asio::write(socket, asio::buffer(endless), ec);
  const int64_t after = ResidentKiB();
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  std::string answer;
  char chunk[4096];
  for (;;) {
    const size_t n = socket.read_some(asio::buffer(chunk), ec);
    if (ec) break;
    answer.append(chunk, n);
  }
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 400"));
  EXPECT_LT(after - before, 8 << 10) << "sent " << sent << " bytes";
  EXPECT_TRUE(Answers());
}

TEST_F(HostileTest, SlowlorisIsClosedAtTheHeaderDeadline) {
  Start({{"STASHLY_HEADER_TIMEOUT", "1"}});
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), server_->port()});
  const std::string head = "GET /robots.txt HTTP/1.1\r\nHost: x\r\nX-A: bbbbbbbbbbbbbbbbbbbbbb\r\n\r\n";
  boost::system::error_code ec;
  const auto started = std::chrono::steady_clock::now();
  for (size_t i = 0; i < head.size() && !ec; ++i) {
    asio::write(socket, asio::buffer(head.data() + i, 1), ec);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // 7 s for the whole head
    if (std::chrono::steady_clock::now() - started > std::chrono::seconds(3)) break;
  }
  std::string answer;
  char chunk[4096];
  for (;;) {
    const size_t n = socket.read_some(asio::buffer(chunk), ec);
    if (ec) break;
    answer.append(chunk, n);
  }
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 408"));
  EXPECT_TRUE(Answers());
}

// Opens a connection from `from` (a loopback address) and sends nothing.
asio::ip::tcp::socket Idle(asio::io_context& io, uint16_t port, const char* from) {
  asio::ip::tcp::socket socket(io);
  socket.open(asio::ip::tcp::v4());
  socket.bind({asio::ip::make_address(from), 0});
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  return socket;
}

TEST_F(HostileTest, OneAddressCannotHoldEveryConnection) {
  // Loopback is a trusted proxy by default; here it is a client like any other.
  Start({{"STASHLY_TRUSTED_PROXIES", "192.0.2.1"}, {"STASHLY_MAX_CONNECTIONS_PER_IP", "20"}});
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> held;
  for (int i = 0; i < 20; ++i) held.push_back(Idle(io, server_->port(), "127.0.0.5"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string refused = RawExchange(server_->port(), "GET /robots.txt HTTP/1.1\r\n\r\n");
  // RawExchange comes from 127.0.0.1, which still has room.
  EXPECT_THAT(refused, StartsWith("HTTP/1.1 200"));
  asio::ip::tcp::socket one_more = Idle(io, server_->port(), "127.0.0.5");
  asio::write(one_more, asio::buffer(std::string("GET /robots.txt HTTP/1.1\r\n\r\n")));
  char chunk[512];
  boost::system::error_code ec;
  const size_t n = one_more.read_some(asio::buffer(chunk), ec);
  EXPECT_THAT(std::string(chunk, n), StartsWith("HTTP/1.1 503"));
  EXPECT_TRUE(Answers());
}

TEST_F(HostileTest, AtTheDescriptorLimitNewClientsAreAnsweredNotLeftHanging) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer build also checks types with UBSan, which opens a pipe to probe memory; out of
  // descriptors it reports virtual calls as faults, so this case runs in the other builds only.
  GTEST_SKIP() << "UndefinedBehaviorSanitizer needs descriptors of its own";
#endif
  Start({{"STASHLY_MAX_CONNECTIONS", "1000"}}, /*descriptor_limit=*/64);
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> held;
  for (int i = 0; i < 70; ++i) held.push_back(Idle(io, server_->port(), "127.0.0.6"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string answer =
      RawExchange(server_->port(), "GET /robots.txt HTTP/1.1\r\n\r\n", std::chrono::seconds(3));
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 503"));
  held.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(Answers());
}

TEST_F(HostileTest, ManyIdleConnectionsDoNotStarveANewClient) {
  // This process holds the client ends: let it open as many descriptors as it is allowed.
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 2500) GTEST_SKIP() << "the descriptor limit is below 2,500";
  Start({{"STASHLY_TRUSTED_PROXIES", "192.0.2.1"}});
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> held;
  // 2,000 idle connections over twenty addresses (the benchmark goes to 5,000).
  for (int i = 0; i < 2000; ++i) {
    const std::string from = "127.0.1." + std::to_string(1 + i % 20);
    held.push_back(Idle(io, server_->port(), from.c_str()));
  }
  const std::string answer =
      RawExchange(server_->port(), "GET /robots.txt HTTP/1.1\r\n\r\n", std::chrono::seconds(5));
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200"));
}

}  // namespace
}  // namespace stashly::testing
