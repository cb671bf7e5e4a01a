#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

namespace stashly::testing {

// Runs the real stashly binary in a working directory, with its standard output and error
// captured to files there. The port is chosen by the system (STASHLY_PORT=0) unless the
// environment says otherwise, and is read from the banner. Killed on destruction.
class ServerProcess {
 public:
  // `env` entries are set on top of the test's own environment; an empty value unsets one.
  // `binary` is the program to run: the shipped one, or the crash-test build. `log_name`, when
  // given, names the captured output files (<log_name>-stdout.log, ...), so that a second
  // process can run in the same directory.
  explicit ServerProcess(std::filesystem::path workdir, std::map<std::string, std::string> env = {},
                         std::string binary = STASHLY_BINARY, std::string log_name = "");
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the process and waits until it listens (its banner says so, or the port given in
  // STASHLY_PORT takes a connection); false (with the log in `error`) when it exited or did not
  // listen in time.
  bool Start(std::string* error);
  // Like Start, but with `settings` (a JSON object) merged into the stored settings first: the
  // program runs once to create its database, is killed, and the settings row is patched.
  bool StartWithSettings(const std::string& settings, std::string* error);
  // Starts the process and waits for it to exit; its exit status, or nullopt on a time-out.
  std::optional<int> RunToExit(std::chrono::seconds limit = std::chrono::seconds(20));
  // Runs the program with `args` (a command such as "backup DIR") and waits for it to exit.
  std::optional<int> RunCommand(const std::vector<std::string>& args,
                                std::chrono::seconds limit = std::chrono::seconds(60));
  // Sends `signal` to the running process.
  void Signal(int signal) const;
  // Waits for the running process to exit; its exit status (128 + the signal when a signal
  // ended it), or nullopt when `limit` passes first.
  std::optional<int> WaitForExit(std::chrono::milliseconds limit);
  void Kill();

  // Runs the next start with RLIMIT_NOFILE (soft and hard) set to `limit`.
  void set_descriptor_limit(rlim_t limit) { descriptor_limit_ = limit; }

  pid_t pid() const { return pid_; }
  uint16_t port() const { return port_; }
  const std::filesystem::path& workdir() const { return workdir_; }
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard output holds `text` (request lines come after the answer is sent).
  bool WaitForStdout(const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits until standard error holds `text`.
  bool WaitForStderr(const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  void spawn(const std::vector<std::string>& args = {});
  std::filesystem::path logFile(const char* stream) const;

  const std::filesystem::path workdir_;
  const std::map<std::string, std::string> env_;
  const std::string binary_;
  const std::string log_name_;
  pid_t pid_ = -1;
  std::optional<rlim_t> descriptor_limit_;
  uint16_t port_ = 0;
};

// A free TCP port that the kernel never hands out as a client's own port (it lies below the
// ephemeral range), so that polling it before a server listens cannot connect a socket to itself
// and take the port.
uint16_t FreePortBelowTheEphemeralRange();

// Whether something accepts connections on the loopback port.
bool Accepts(uint16_t port);

}  // namespace stashly::testing
