#include "config/server_settings.h"

#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include <sys/resource.h>

#include "models/sql_dialect.h"
#include "utils/decimal.h"

namespace stashly {
namespace {

constexpr size_t kReservedDescriptors = 256;
constexpr size_t kDefaultMaxConnections = 16384;

const char* Setting(const char* name) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? text : nullptr;
}

Error Invalid(const char* name, std::string_view text) {
  return Error{std::string(name) + " 无效: " + std::string(text)};
}

// Reads a number of seconds of at least `least`.
Result<void> ReadSeconds(const char* name, std::chrono::milliseconds& out, double least = 0.001) {
  const char* text = Setting(name);
  if (text == nullptr) return {};
  const std::string_view value(text);
  const std::optional<double> seconds = ParseDecimalNumber(value);
  if (!seconds || *seconds < least || *seconds > 86400.0 * 365) return Invalid(name, value);
  out = std::chrono::milliseconds(static_cast<int64_t>(std::llround(*seconds * 1000)));
  return {};
}

Result<void> ReadCount(const char* name, size_t& out) {
  const char* text = Setting(name);
  if (text == nullptr) return {};
  const std::string_view value(text);
  const std::optional<int64_t> count = ParseDecimal(value, Sign::kNone);
  if (!count || *count == 0) return Invalid(name, value);
  out = static_cast<size_t>(*count);
  return {};
}

// "host:port" with an IPv4 address, or "[address]:port" with an IPv6 one; port 1 to 65535.
std::optional<boost::asio::ip::tcp::endpoint> ParseEndpoint(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 address needs its brackets
  }
  const std::optional<int64_t> port = ParseDecimal(text.substr(colon + 1), Sign::kNone);
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  boost::system::error_code error;
  const boost::asio::ip::address address = boost::asio::ip::make_address(std::string(host), error);
  if (error) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(address, static_cast<uint16_t>(*port));
}

}  // namespace

Result<void> ApplyServerSettings(ServerOptions& options, size_t descriptor_limit) {
  Timeouts& timeouts = options.timeouts;
  for (const auto& [name, value] : {std::pair{"STASHLY_HEADER_TIMEOUT", &timeouts.header},
                                    std::pair{"STASHLY_BODY_TIMEOUT", &timeouts.body},
                                    std::pair{"STASHLY_SEND_TIMEOUT", &timeouts.send},
                                    std::pair{"STASHLY_KEEPALIVE_TIMEOUT", &timeouts.keep_alive}}) {
    if (Result<void> read = ReadSeconds(name, *value); !read) return read;
  }
  const size_t room = descriptor_limit > 2 * kReservedDescriptors
                          ? (descriptor_limit - kReservedDescriptors) / 2
                          : kReservedDescriptors / 4;
  options.max_connections = std::min(kDefaultMaxConnections, room);
  if (Result<void> read = ReadCount("STASHLY_MAX_CONNECTIONS", options.max_connections); !read) {
    return read;
  }
  return ReadCount("STASHLY_MAX_CONNECTIONS_PER_IP", options.max_connections_per_address);
}

Result<std::chrono::milliseconds> ShutdownGraceFromEnvironment() {
  std::chrono::milliseconds grace{30'000};
  if (Result<void> read = ReadSeconds("STASHLY_SHUTDOWN_GRACE", grace, 0); !read) {
    return read.error();
  }
  return grace;
}

Result<Deployment> ReadDeployment() {
  Deployment deployment;
  if (const char* text = Setting("STASHLY_PORT")) {
    const std::optional<int64_t> port = ParseDecimal(text, Sign::kNone);
    if (!port || *port > 65535) return Invalid("STASHLY_PORT", text);
    deployment.port = static_cast<uint16_t>(*port);
  }
  if (const char* text = Setting("STASHLY_MIN_FREE_DISK")) {
    const std::optional<int64_t> bytes = ParseDecimal(text, Sign::kNone);
    if (!bytes) return Invalid("STASHLY_MIN_FREE_DISK", text);
    deployment.min_free_disk = *bytes;
  }
  Result<TrustedProxies> proxies = TrustedProxies::FromEnvironment();
  if (!proxies) return proxies.error();
  deployment.proxies = std::move(*proxies);
  if (Result<void> applied = ApplyServerSettings(deployment.server, RaiseDescriptorLimit());
      !applied) {
    return applied.error();
  }
  Result<std::chrono::milliseconds> grace = ShutdownGraceFromEnvironment();
  if (!grace) return grace.error();
  deployment.shutdown_grace = *grace;
  if (const char* text = Setting("STASHLY_METRICS_LISTEN")) {
    const std::optional<boost::asio::ip::tcp::endpoint> endpoint = ParseEndpoint(text);
    if (!endpoint) return Invalid("STASHLY_METRICS_LISTEN", text);
    deployment.metrics_listen = endpoint;
  }
  if (const char* text = Setting("STASHLY_DATABASE_URL")) {
    // Named without its value, which may carry a password.
    if (!IsPostgresUrl(text)) {
      return Error{"STASHLY_DATABASE_URL 无效: 应以 postgresql:// 开头"};
    }
    deployment.database_url = text;
  }
  return deployment;
}

size_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(limit.rlim_cur);
}

}  // namespace stashly
