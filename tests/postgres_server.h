#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <sys/types.h>

#include "temp_dir.h"
#include "utils/result.h"

namespace stashly::testing {

// A PostgreSQL 15 server of the test program's own, in a fresh temporary folder: trust
// authentication, listening on 127.0.0.1 only (on a free port) and on a unix socket in the folder,
// with fsync off. Its data folder is copied from an initdb'd template kept in the build folder
// (made by the first start), which saves initdb's second on every later start. As root, initdb
// and postgres run as the system user stashly-test (scripts/install-deps.sh makes it), since
// PostgreSQL refuses to run as root. Destruction stops the server (fast shutdown, then a kill)
// and removes the folder. Start it from a thread that outlives it: the server gets SIGINT when
// the thread that started it ends, so that a crashed test program leaves no server behind.
// Not thread-safe; CreateDatabase may be called from any one thread at a time.
class PostgresServer {
 public:
  // Starts a server and waits until it takes connections; an Error with the reason and the tail
  // of the server's log when it cannot.
  static Result<std::unique_ptr<PostgresServer>> Start();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // "postgresql://stashly@127.0.0.1:<port>/<database>"; the superuser is stashly.
  std::string Url(std::string_view database = "postgres") const;
  // Creates an empty database; its URL, or an Error when the server refuses (the name is taken,
  // say).
  Result<std::string> CreateDatabase(std::string_view name);

  uint16_t port() const { return port_; }
  const std::filesystem::path& folder() const { return folder_.path(); }

 private:
  struct Account {
    uid_t uid;
    gid_t gid;
  };

  PostgresServer() = default;
  Result<void> prepareDataFolder();
  Result<void> startOnFreePort();
  std::string logTail() const;
  void stop();

  TempDir folder_;
  std::optional<Account> account_;  // whom initdb and postgres run as; unset: as ourselves
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// One server for the whole test program, started on first use from the calling thread and stopped
// when the program exits; nullptr, with the reason in `error`, when it cannot start.
PostgresServer* SharedPostgresServer(std::string* error);

// For the running test: a fresh, empty database on the shared server, named after the test; its
// URL in `url`, the server in `server` (when not null). Without a server the test fails, or is
// skipped when STASHLY_ALLOW_NO_POSTGRES=1: check HasFatalFailure() and IsSkipped() after it.
void CreateTestDatabase(PostgresServer** server, std::string* url);

// A test that gets a fresh, empty database of its own on the shared server (`url_`). Without a
// server the test fails, or is skipped when STASHLY_ALLOW_NO_POSTGRES=1.
class PostgresDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override;

  PostgresServer* server_ = nullptr;
  std::string url_;
};

}  // namespace stashly::testing
