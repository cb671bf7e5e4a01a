/*
 * Forks and executes a program for a test, captures its output in two files, and polls those files
 * to learn what it is doing. Each launch goes through spawn, which first kills the child still
 * held, so an object owns at most one process. A positive pid_ means a child that has not been
 * reaped; the code that reaps it resets pid_ to -1. Waits check every 10 ms against a steady-clock
 * deadline, so changes to the wall clock do not affect them.
 */
#include "server_process.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace stashly::testing {
namespace {

// A file that cannot be opened reads as an empty string, so the polling callers just see no text
// yet.
std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

ServerProcess::ServerProcess(std::filesystem::path workdir, std::map<std::string, std::string> env,
                             std::string binary, std::string log_name)
    : workdir_(std::move(workdir)),
      env_(std::move(env)),
      binary_(std::move(binary)),
      log_name_(std::move(log_name)) {}

ServerProcess::~ServerProcess() { Kill(); }

std::filesystem::path ServerProcess::logFile(const char* stream) const {
  // With log_name_ "b" and stream "stdout" this gives b-stdout.log; with an empty log_name_,
  // stdout.log.
  return workdir_ / ((log_name_.empty() ? "" : log_name_ + "-") + stream + ".log");
}

std::string ServerProcess::Stdout() const { return ReadWhole(logFile("stdout")); }
std::string ServerProcess::Stderr() const { return ReadWhole(logFile("stderr")); }

namespace {

// Reads the whole text again each round and looks before checking the deadline, so text already
// there is found even with a zero limit.
bool WaitForText(const std::function<std::string()>& read, const std::string& text,
                 std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (read().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

bool ServerProcess::WaitForStdout(const std::string& text, std::chrono::milliseconds limit) const {
  return WaitForText([this] { return Stdout(); }, text, limit);
}

bool ServerProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds limit) const {
  return WaitForText([this] { return Stderr(); }, text, limit);
}

void ServerProcess::spawn(const std::vector<std::string>& args) {
  // Overwriting pid_ with a live child in it would leave that process running with nobody to reap
  // it.
  Kill();
  const std::string out = logFile("stdout").string();
  const std::string err = logFile("stderr").string();
  // Emptied here, not in the child, so that nothing reads the previous run's banner.
  std::ofstream(out, std::ios::trunc);
  std::ofstream(err, std::ios::trunc);
  pid_ = fork();
  if (pid_ != 0) return;
  // In the child: only async-signal-safe calls until exec, apart from setenv on our own copy.
  if (chdir(workdir_.c_str()) != 0) _exit(127);
  const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out_fd < 0 || err_fd < 0) _exit(127);
  dup2(out_fd, STDOUT_FILENO);
  dup2(err_fd, STDERR_FILENO);
  // Set in the child, so the test process keeps its own limit; exec carries it over to the
  // program.
  if (descriptor_limit_) {
    const rlimit limit{.rlim_cur = *descriptor_limit_, .rlim_max = *descriptor_limit_};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(127);
  }
  // Comes before the loop so that a STASHLY_PORT entry in env_ replaces this default.
  setenv("STASHLY_PORT", "0", 1);
  for (const auto& [name, value] : env_) {
    if (value.empty()) {
      unsetenv(name.c_str());
    } else {
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  // The pointers borrow from binary_ and args, which stay alive until exec replaces the process;
  // execv needs the closing null.
  std::vector<char*> argv{const_cast<char*>(binary_.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execv(binary_.c_str(), argv.data());
  // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from the
  // test process.
  _exit(127);
}

bool ServerProcess::StartWithSettings(const std::string& settings, std::string* error) {
  if (settings != "{}") {
    if (!Start(error)) return false;
    // The server must be gone before the row is patched, so that it cannot write its own settings
    // over the change.
    Kill();
    SQLite::Database db((workdir_ / "data" / "parcelhaven.db").string(), SQLite::OPEN_READWRITE);
    // json_patch merges by key: {"a":1,"b":2} patched with {"b":3} becomes {"a":1,"b":3}, and a
    // null value removes its key.
    SQLite::Statement patch(
        db, "UPDATE keyvalue SET value = json_patch(value, ?) WHERE key = 'settings'");
    patch.bind(1, settings);
    if (patch.exec() != 1) {
      *error = "no settings row to patch";
      return false;
    }
  }
  return Start(error);
}

bool Accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

bool ServerProcess::Start(std::string* error) {
  spawn();
  // A log level above info hides the banner: then only a port given in STASHLY_PORT tells.
  const auto given = env_.find("STASHLY_PORT");
  // Zero means no known port, which is also the result for an entry of "0"; then only the banner
  // can end the wait successfully.
  const uint16_t known_port = given != env_.end() && !given->second.empty()
                                  ? static_cast<uint16_t>(std::stoi(given->second))
                                  : 0;
  static const std::regex kBanner("服务监听地址：0\\.0\\.0\\.0:([0-9]+)");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::smatch match;
    // Kept in a named variable because match holds iterators into this string.
    const std::string log = Stderr();
    // The banner comes before listening fails, so a fatal line after it means no server.
    if (std::regex_search(log, match, kBanner) && log.find("服务启动失败") == std::string::npos) {
      port_ = static_cast<uint16_t>(std::stoi(match[1]));
      return true;
    }
    if (known_port != 0 && Accepts(known_port)) {
      port_ = known_port;
      return true;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // Already reaped, so the number may be reused; Kill must not signal it.
      pid_ = -1;
      *error = "the server exited at start:\n" + Stderr();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  *error = "the server did not listen within 30 s:\n" + Stderr();
  // The child is still running here; the next spawn, Kill or the destructor ends it.
  return false;
}

std::optional<int> ServerProcess::RunToExit(std::chrono::seconds limit) {
  spawn();
  return WaitForExit(limit);
}

std::optional<int> ServerProcess::RunCommand(const std::vector<std::string>& args,
                                             std::chrono::seconds limit) {
  spawn(args);
  return WaitForExit(limit);
}

void ServerProcess::Signal(int signal) const {
  // The guard matters because kill with -1 would signal every process the test may signal.
  if (pid_ > 0) kill(pid_, signal);
}

// Returns nullopt at once when no child is held. After a time-out the child keeps running and can
// be waited for again. A child ended by SIGKILL (9) gives 128 + 9 = 137.
std::optional<int> ServerProcess::WaitForExit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

void ServerProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  // Blocks until the process is really gone, so a following start does not overlap with it, and
  // leaves no zombie.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

uint16_t FreePortBelowTheEphemeralRange() {
  std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Gives 20000 to 31999: a random value of 25000 leaves 1000, hence port 21000.
    const auto port = static_cast<uint16_t>(20000 + random() % 12000);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (free) return port;
  }
  // Zero lies outside the range tried, so it tells the caller that all 100 attempts failed.
  return 0;
}

}  // namespace stashly::testing
