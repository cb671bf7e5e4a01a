#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "config/trusted_proxies.h"
#include "http/server.h"
#include "utils/disk_reserve.h"
#include "utils/result.h"

namespace stashly {

// The deployment settings that bound connections, read from the environment:
//   STASHLY_HEADER_TIMEOUT, STASHLY_BODY_TIMEOUT, STASHLY_SEND_TIMEOUT, STASHLY_KEEPALIVE_TIMEOUT
//     seconds (a positive number, fractions allowed) without progress before a connection is
//     closed: while its head arrives, between pieces of its body, between pieces of an answer,
//     and idle between requests;
//   STASHLY_MAX_CONNECTIONS, STASHLY_MAX_CONNECTIONS_PER_IP
//     open connections in all and from one client address (an IPv6 /64).
// Unset or empty variables keep their defaults; the total defaults to what `descriptor_limit`
// leaves room for (two descriptors a connection, for its socket and a file it sends, and a
// reserve for the database and the log). An Error names the first variable that is not valid.
Result<void> ApplyServerSettings(ServerOptions& options, size_t descriptor_limit);

// STASHLY_SHUTDOWN_GRACE: seconds (0 or more, fractions allowed) that requests in flight get to
// finish once a stop is asked for; 30 when unset or empty. An Error names the variable when its
// value is not valid.
Result<std::chrono::milliseconds> ShutdownGraceFromEnvironment();

inline constexpr uint16_t kDefaultPort = 29344;

// Every deployment setting of the server.
struct Deployment {
  uint16_t port = kDefaultPort;                 // STASHLY_PORT, on every interface
  int64_t min_free_disk = kDefaultMinFreeDisk;  // STASHLY_MIN_FREE_DISK, bytes
  TrustedProxies proxies;                       // STASHLY_TRUSTED_PROXIES
  ServerOptions server;                         // the connection bounds of ApplyServerSettings
  std::chrono::milliseconds shutdown_grace{0};  // STASHLY_SHUTDOWN_GRACE
  // STASHLY_METRICS_LISTEN: "127.0.0.1:9464" or "[::1]:9464", where Prometheus metrics are
  // served; none (the default) serves none.
  std::optional<boost::asio::ip::tcp::endpoint> metrics_listen;
  // STASHLY_DATABASE_URL: a PostgreSQL database ("postgresql://user:password@host:5432/stashly")
  // that several nodes share; empty (the default) keeps the SQLite file in the data folder. It
  // may hold a password: never log it.
  std::string database_url;
};

// Reads every deployment setting from the environment, after raising the descriptor limit for
// the bound on connections. STASHLY_MIN_FREE_DISK is the free space in bytes on the data
// folder's file system below which uploads are refused. An Error names the first variable that
// is not valid.
Result<Deployment> ReadDeployment();

// Raises the soft limit on open descriptors to the hard limit; returns the limit in force.
size_t RaiseDescriptorLimit();

}  // namespace stashly
