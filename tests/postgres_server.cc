/*
 * Runs a private PostgreSQL server for a test program and hands out databases on it. Start chooses
 * the user to run as, fills the data folder from a cached template or with initdb, then launches
 * postgres and polls until it is ready, moving to another port if the chosen one was taken. Both
 * programs go through Spawn, and their exit is read with WaitForExit and explained by ExitReason.
 * The test helpers at the end share one server, started on first use, and create a numbered
 * database on it for each request.
 */
#include "postgres_server.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pqxx/pqxx>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace stashly::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kBin = "/usr/lib/postgresql/15/bin";
constexpr char kSuperuser[] = "stashly";
constexpr char kAccountName[] = "stashly-test";

// Changing these arguments changes the template's name, so a stale template is never used.
const std::vector<std::string> kInitdbArgs = {
    "-U", kSuperuser, "--auth=trust", "-E", "UTF8", "--locale=C", "--no-sync", "--no-instructions"};

// A missing or unreadable file gives an empty string. startOnFreePort relies on that while it
// polls for a file the server has not written yet.
std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Error Unavailable(std::string message) {
  return Error{.message = std::move(message), .kind = ErrorKind::kUnavailable};
}

// Starts `argv` with its output appended to `log`, in `workdir`, as `account` when given.
template <typename Account>
pid_t Spawn(const std::vector<std::string>& argv, const fs::path& workdir, const fs::path& log,
            const std::optional<Account>& account) {
  // Built before the fork, because allocating memory in the child is not async-signal-safe. The
  // pointers refer to the strings in `argv`, and the null pointer marks the end for execv.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  // The parent gets the child's pid, or -1 when the fork failed, and has to reap the child itself.
  if (pid != 0) return pid;
  // In the child: only async-signal-safe calls until exec.
  if (account) {
    // The user goes last: once setuid has given up root, the process may no longer change its
    // groups.
    if (setgroups(0, nullptr) != 0 || setgid(account->gid) != 0 || setuid(account->uid) != 0) {
      _exit(126);
    }
  }
  // Set after the change of user, which clears it.
  prctl(PR_SET_PDEATHSIG, SIGINT);
  // If the parent ended before prctl took effect, no death signal would come. A changed parent pid
  // reveals that, and the child gives up.
  if (getppid() != parent) _exit(126);
  if (chdir(workdir.c_str()) != 0) _exit(126);
  // Opened after the change of user, so a new log belongs to the account the program runs as. Mode
  // 0644 lets other users read it, umask permitting.
  const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) _exit(126);
  dup2(fd, STDOUT_FILENO);
  dup2(fd, STDERR_FILENO);
  const int null = open("/dev/null", O_RDONLY);
  if (null >= 0) dup2(null, STDIN_FILENO);
  // Returns only on failure, which then shows as status 127, apart from the 126 used for the setup
  // steps above.
  execv(args[0], args.data());
  _exit(127);
}

// The wait status of `pid`, or nullopt when it still runs after `limit`.
std::optional<int> WaitForExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // Also reaps the child, so its pid must not be signalled or waited for afterwards. The exit is
    // tested before the deadline, so a child that ended during the last sleep still counts. After
    // nullopt the child is still the caller's to kill and reap.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return status;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Why a program that Spawn started ended, from its wait status.
std::string ExitReason(const std::string& program, int status, const fs::path& folder) {
  // Not a real wait status: prepareDataFolder passes -1 when WaitForExit gave up.
  if (status == -1) return program + " did not finish in time";
  if (WIFSIGNALED(status)) return program + " died of signal " + std::to_string(WTERMSIG(status));
  if (WEXITSTATUS(status) == 126) {
    return program + " could not take its user, folder or log in " + folder.string() + " (can " +
           kAccountName + " reach it?)";
  }
  return program + " exited with status " + std::to_string(WEXITSTATUS(status));
}

// A port that was free on 127.0.0.1 a moment ago; 0 when none could be had.
uint16_t FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the kernel choose, and getsockname reads the choice back. Nothing holds the port
  // once the socket is closed, so startOnFreePort has to be ready to lose it.
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// Copies the folder `from` to `to` and hands every file in the copy to `uid`/`gid`.
std::error_code CopyFolder(const fs::path& from, const fs::path& to,
                           std::optional<std::pair<uid_t, gid_t>> owner) {
  std::error_code error;
  fs::copy(from, to, fs::copy_options::recursive, error);
  if (error || !owner) return error;
  // The iterator below visits what is inside the folder but not the folder itself. lchown changes
  // a symbolic link rather than the file it points to.
  if (lchown(to.c_str(), owner->first, owner->second) != 0) {
    return std::error_code(errno, std::system_category());
  }
  for (fs::recursive_directory_iterator entry(to, error), end; !error && entry != end;
       entry.increment(error)) {
    if (lchown(entry->path().c_str(), owner->first, owner->second) != 0) {
      return std::error_code(errno, std::system_category());
    }
  }
  return error;
}

fs::path TemplateFolder() {
  std::string args;
  // The newline keeps argument boundaries in the hash, so that "a", "bc" and "ab", "c" do not turn
  // into the same text.
  for (const std::string& arg : kInitdbArgs) args += arg + '\n';
  return fs::path(STASHLY_BUILD_DIR) /
         ("postgres-15-template-" + std::to_string(std::hash<std::string>{}(args) % 1000000007));
}

}  // namespace

Result<std::unique_ptr<PostgresServer>> PostgresServer::Start() {
  // Owned from the start, so each early return below destroys the half-built server, stopping its
  // process if one is running.
  std::unique_ptr<PostgresServer> server(new PostgresServer());
  if (geteuid() == 0) {
    const passwd* account = getpwnam(kAccountName);
    if (account == nullptr) {
      return Unavailable(std::string("PostgreSQL does not run as root and there is no user ") +
                         kAccountName + " to run it as (scripts/install-deps.sh makes it)");
    }
    server->account_ = Account{.uid = account->pw_uid, .gid = account->pw_gid};
    // The account has to create the data folder, the logs and the socket in here.
    if (chown(server->folder().c_str(), account->pw_uid, account->pw_gid) != 0) {
      return Unavailable("cannot hand " + server->folder().string() + " to " + kAccountName);
    }
  }
  if (!fs::exists(kBin / "postgres")) {
    return Unavailable("no PostgreSQL 15 in " + kBin.string() + " (scripts/install-deps.sh)");
  }
  const Result<void> prepared = server->prepareDataFolder();
  if (!prepared) return prepared.error();
  const Result<void> started = server->startOnFreePort();
  if (!started) return started.error();
  return server;
}

// The body runs before the members are destroyed, so postgres has stopped by the time its folder
// goes.
PostgresServer::~PostgresServer() { stop(); }

Result<void> PostgresServer::prepareDataFolder() {
  const fs::path data = folder() / "data";
  const fs::path cached = TemplateFolder();
  std::optional<std::pair<uid_t, gid_t>> owner;
  if (account_) owner = std::make_pair(account_->uid, account_->gid);
  std::error_code error;
  // A template that cannot be read (another user's, say) is passed over for initdb.
  if (fs::exists(cached / "PG_VERSION", error) && !CopyFolder(cached, data, owner)) {
    // PostgreSQL refuses a data folder that is open to other users, so the copy gets mode 0700.
    // Should that fail, control falls through to initdb.
    fs::permissions(data, fs::perms::owner_all, error);
    if (!error) return {};
  }
  // Clears what a failed copy left behind, because initdb refuses a folder that is not empty.
  fs::remove_all(data, error);
  std::vector<std::string> argv = {(kBin / "initdb").string(), "-D", data.string()};
  argv.insert(argv.end(), kInitdbArgs.begin(), kInitdbArgs.end());
  const pid_t initdb = Spawn(argv, folder(), folder() / "initdb.log", account_);
  if (initdb < 0) return Unavailable("cannot fork initdb");
  const std::optional<int> status = WaitForExit(initdb, std::chrono::seconds(60));
  // Comparing an optional with 0 is also true for nullopt, so this branch takes both a timeout and
  // a failed initdb.
  if (status != 0) {
    if (!status) {
      kill(initdb, SIGKILL);
      waitpid(initdb, nullptr, 0);
    }
    return Unavailable(ExitReason("initdb", status.value_or(-1), folder()) + ":\n" +
                       ReadWhole(folder() / "initdb.log"));
  }
  // Kept for the next start, placed whole by a rename so that a concurrent test program never
  // copies half a template; the loser of a race throws its copy away.
  const fs::path partial = cached.string() + ".partial-" + std::to_string(getpid());
  // The partial copy lies beside its target, so the rename stays within one file system. Failing
  // to save the template is not an error: this server already has its data folder.
  if (!CopyFolder(data, partial, std::nullopt)) fs::rename(partial, cached, error);
  fs::remove_all(partial, error);
  return {};
}

Result<void> PostgresServer::startOnFreePort() {
  const fs::path data = folder() / "data";
  const fs::path log = folder() / "postgres.log";
  constexpr int kAttempts = 5;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    port_ = FreeLoopbackPort();
    if (port_ == 0) return Unavailable("no free port on 127.0.0.1");
    std::vector<std::string> argv = {
        (kBin / "postgres").string(), "-D", data.string(),    "-h", "127.0.0.1", "-p",
        std::to_string(port_),        "-k", folder().string()};
    // These give up durability after a crash in return for speed, which costs nothing as the data
    // is thrown away with the folder.
    for (const char* setting :
         {"fsync=off", "synchronous_commit=off", "full_page_writes=off", "max_connections=200"}) {
      argv.insert(argv.end(), {"-c", setting});
    }
    std::error_code ignored;
    fs::remove(log, ignored);  // so that only this attempt's words decide whether to retry
    pid_ = Spawn(argv, folder(), log, account_);
    if (pid_ < 0) return Unavailable("cannot fork postgres");
    // postmaster.pid's eighth line says "ready" once the server takes connections.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      std::istringstream lines(ReadWhole(data / "postmaster.pid"));
      std::string line;
      std::vector<std::string> fields;
      while (std::getline(lines, line)) fields.push_back(line);
      // The first line must be our child's pid, so a file left by another process does not count
      // as ready. Fewer than eight lines means that the server is still starting.
      if (fields.size() >= 8 && fields[0] == std::to_string(pid_) &&
          fields[7].starts_with("ready")) {
        return {};
      }
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child has been reaped and its pid may be reused, so stop() must not signal it.
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A pid that is still set means the loop ran out of time rather than seeing the server exit.
    if (pid_ > 0) {
      stop();
      return Unavailable("postgres did not take connections within 30 s:\n" + logTail());
    }
    // Someone else took the port between our look and the server's bind: try another.
    if (ReadWhole(log).find("could not bind") == std::string::npos || attempt == kAttempts) {
      return Unavailable(ExitReason("postgres", status, folder()) + ":\n" + logTail());
    }
  }
  return Unavailable("unreachable");
}

std::string PostgresServer::logTail() const {
  const std::string log = ReadWhole(folder() / "postgres.log");
  constexpr int kLines = 30;
  size_t start = log.size();
  for (int lines = 0; start > 0 && lines <= kLines;) {
    if (log[--start] == '\n') ++lines;
  }
  return log.substr(start == 0 ? 0 : start + 1);
}

void PostgresServer::stop() {
  // Makes a second call harmless, and keeps -1 away from kill, where it would mean every process
  // we may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGINT);  // fast shutdown: ends the sessions and checkpoints
  if (!WaitForExit(pid_, std::chrono::seconds(10))) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

std::string PostgresServer::Url(std::string_view database) const {
  return std::string("postgresql://") + kSuperuser + "@127.0.0.1:" + std::to_string(port_) + "/" +
         std::string(database);
}

Result<std::string> PostgresServer::CreateDatabase(std::string_view name) {
  try {
    pqxx::connection connection{Url()};
    // CREATE DATABASE cannot run inside a transaction block, so a pqxx::work would make it fail.
    pqxx::nontransaction work{connection};
    // A database name cannot be passed as a parameter. Quoting also keeps its case and any special
    // characters.
    work.exec0("CREATE DATABASE " + work.quote_name(std::string(name)));
    return Url(name);
  } catch (const std::exception& error) {
    return Error{.message = "cannot create database " + std::string(name) + ": " + error.what(),
                 .kind = ErrorKind::kConflict};
  }
}

PostgresServer* SharedPostgresServer(std::string* error) {
  // Initialised once, and a failure is kept as well: later tests get the same reason at once
  // instead of trying to start again.
  static const Result<std::unique_ptr<PostgresServer>> server = PostgresServer::Start();
  if (!server) {
    *error = server.error().message;
    return nullptr;
  }
  return server->get();
}

void PostgresDatabaseTest::SetUp() { CreateTestDatabase(&server_, &url_); }

void CreateTestDatabase(PostgresServer** server_out, std::string* url_out) {
  std::string error;
  PostgresServer* server = SharedPostgresServer(&error);
  // Set before the check, so the caller sees nullptr when there is no server.
  if (server_out != nullptr) *server_out = server;
  if (server == nullptr) {
    const char* allow = std::getenv("STASHLY_ALLOW_NO_POSTGRES");
    // GTEST_SKIP and FAIL return from this function only, so the caller carries on unless it
    // checks. Only the exact value "1" allows the skip.
    if (allow != nullptr && std::string_view(allow) == "1") GTEST_SKIP() << error;
    FAIL() << error;
  }
  // Named after the test, with a number that keeps truncated names apart.
  static int created = 0;
  // Null outside a running test, so this cannot be called from global setup.
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(test->test_suite_name()) + "_" + test->name();
  for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? std::tolower(c) : '_';
  // PostgreSQL cuts names at 63 bytes, which would drop the number; 50 characters leave room for
  // it. The first database of the run could be "postgresinstantnstest_agreeswithparsedbtime_1".
  name = name.substr(0, 50) + "_" + std::to_string(++created);
  Result<std::string> url = server->CreateDatabase(name);
  ASSERT_TRUE(url) << url.error().message;
  *url_out = std::move(*url);
}

}  // namespace stashly::testing

namespace stashly {

void CreatePostgresTestDatabase(std::string* url) { testing::CreateTestDatabase(nullptr, url); }

}  // namespace stashly
