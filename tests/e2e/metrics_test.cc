// The Prometheus metrics on their own address: the counters move with real requests, and the
// service's own port does not serve them.

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http_client.h"
#include "server_process.h"
#include "temp_dir.h"

namespace stashly::testing {
namespace {

using ::testing::HasSubstr;

// The value of the series named exactly `series` (name and labels as exposed), or nullopt.
std::optional<double> Sample(const std::string& exposition, const std::string& series) {
  std::istringstream lines(exposition);
  for (std::string line; std::getline(lines, line);) {
    // The length test is strict so that the character after the name exists before it is read.
    // That character must be a space, which keeps a longer name that starts the same way from
    // matching: looking for "a_total" skips "a_total_x 5" and takes "a_total 5".
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ') {
      // The text after the space is the number, so "a_total 5" gives 5.0; std::stod throws if no
      // number stands there.
      return std::stod(line.substr(series.size() + 1));
    }
  }
  return std::nullopt;
}

// A request is counted once its answer has gone out, so the client may see the answer first:
// scrape until the series reaches `expected` (or a few seconds pass) and return the last scrape.
std::string ScrapeOnceCounted(HttpClient& metrics, const std::string& series, double expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string body = metrics.Get("/metrics").body;
  // An absent series is nullopt, which differs from any number, so polling goes on until the
  // series first appears. The comparison is exact: a counter that overshoots keeps the loop going
  // until the deadline, and the caller's own check then reports the value.
  while (Sample(body, series) != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    body = metrics.Get("/metrics").body;
  }
  return body;
}

// The server is new and works in an empty folder of its own, so the checks can expect absolute
// counts such as 1 and 2 instead of differences between two scrapes.
TEST(MetricsTest, CountersMoveWithRealRequestsOnlyOnTheMetricsAddress) {
  TempDir dir;
  const uint16_t metrics_port = FreePortBelowTheEphemeralRange();
  ServerProcess server(dir.path(),
                       {{"STASHLY_METRICS_LISTEN", "127.0.0.1:" + std::to_string(metrics_port)}});
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  EXPECT_THAT(server.Stderr(),
              HasSubstr("指标服务监听地址：127.0.0.1:" + std::to_string(metrics_port)));
  HttpClient metrics(metrics_port);
  const HttpResponse before = metrics.Get("/metrics");
  ASSERT_EQ(before.status, 200);
  EXPECT_THAT(before.Header("Content-Type"), HasSubstr("text/plain"));
  // No fallback value here: a missing series yields nullopt and fails, where value_or(0) would let
  // it pass as zero.
  EXPECT_EQ(Sample(before.body, "stashly_uploads_in_progress"), 0);
  EXPECT_GT(Sample(before.body, "stashly_disk_free_bytes").value_or(0), 0);

  HttpClient client(server.port());
  const HttpResponse shared =
      client.Send({.method = "POST",
                   .target = "/share/text/",
                   .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                   .body = "text=counted&expire_style=day&expire_value=1"});
  ASSERT_EQ(shared.status, 200) << shared.body;
  const std::string code(boost::json::parse(shared.body).at("detail").at("code").as_string());
  const HttpResponse found = client.Send({.method = "POST",
                                          .target = "/share/select/",
                                          .headers = {{"Content-Type", "application/json"}},
                                          .body = R"({"code":")" + code + R"("})"});
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(client.Get("/no/such/page").status, 404);
  EXPECT_EQ(client.Get("/metrics").status, 404);  // not on the service's own port

  // Both 404 requests above fall into this one series, with an empty method and no path in the
  // labels, hence the expected 2.
  const std::string unmatched =
      R"(stashly_http_requests_total{method="",route="unmatched",status="404"})";
  // The unmatched requests were sent last, so their series is the one to wait for; all later
  // checks read this single scrape.
  const std::string after = ScrapeOnceCounted(metrics, unmatched, 2);
  EXPECT_EQ(Sample(after, unmatched), 2);
  EXPECT_EQ(
      Sample(after,
             R"(stashly_http_requests_total{method="POST",route="/share/text/",status="200"})"),
      1);
  EXPECT_EQ(
      Sample(after,
             R"(stashly_http_requests_total{method="POST",route="/share/select/",status="200"})"),
      1);
  EXPECT_EQ(Sample(after, R"(stashly_shares_created_total{kind="text"})"), 1);
  EXPECT_EQ(Sample(after, "stashly_shares_retrieved_total"), 1);
  EXPECT_GE(Sample(after, "stashly_database_write_duration_seconds_count").value_or(0), 1);
  EXPECT_GE(Sample(after, R"(stashly_http_request_duration_seconds_count{route="/share/text/"})")
                .value_or(0),
            1);
  // The form body of the first share is 44 bytes long, so it alone exceeds this bound.
  EXPECT_GT(Sample(after, "stashly_http_received_bytes_total").value_or(0), 40);
  // Answers from memory count as well as files.
  EXPECT_GE(Sample(after, "stashly_http_sent_bytes_total").value_or(0),
            static_cast<double>(shared.body.size() + found.body.size()));
  EXPECT_GE(Sample(after, "stashly_open_connections").value_or(0), 1);
}

TEST(MetricsTest, AnAddressThatIsNotOneIsFatal) {
  TempDir dir;
  // In turn: a port without a host, a host name instead of an IP address, an IPv6 address without
  // brackets, where the port cannot be told from the address, and port zero.
  for (const char* value : {"9464", "localhost:9464", "::1:9464", "127.0.0.1:0"}) {
    SCOPED_TRACE(value);
    ServerProcess server(dir.path(), {{"STASHLY_METRICS_LISTEN", value}});
    // The process has to end by itself with status 1, so it is run to its exit, not started and
    // waited on as ready.
    EXPECT_EQ(server.RunToExit(), 1);
    EXPECT_THAT(server.Stderr(), HasSubstr(std::string("STASHLY_METRICS_LISTEN 无效: ") + value));
  }
}

}  // namespace
}  // namespace stashly::testing
