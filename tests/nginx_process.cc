/*
 * Runs nginx as a child process for a test, with its configuration, logs and temporary files in
 * one directory. The constructor writes the configuration, Start spawns the process and waits
 * until the port accepts connections, and the destructor kills it. The process id ties these
 * together: a value of 0 or less means there is nothing to stop.
 */
#include "nginx_process.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "server_process.h"

extern char** environ;

namespace stashly::testing {
namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

}  // namespace

// `site` lands inside the http block. Running undaemonized and without a master keeps nginx in the
// very process that was spawned, so its id is the one to kill.
NginxProcess::NginxProcess(const std::filesystem::path& dir, const std::string& site) : dir_(dir) {
  const std::string d = dir.string();
  std::ofstream(dir / "nginx.conf")
      << "daemon off;\nmaster_process off;\npid " << d << "/nginx.pid;\nerror_log " << d
      << "/error.log;\nevents { worker_connections 256; }\n"
      << "http {\n  access_log " << d << "/access.log;\n"
      << "  client_body_temp_path " << d << "/body;\n"
      << "  proxy_temp_path " << d << "/proxy;\n"
      << "  fastcgi_temp_path " << d << "/fastcgi;\n"
      << "  uwsgi_temp_path " << d << "/uwsgi;\n"
      << "  scgi_temp_path " << d << "/scgi;\n"
      << site << "}\n";
}

NginxProcess::~NginxProcess() {
  // kill with 0 or -1 would signal a whole group of processes instead of one.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::string NginxProcess::ErrorLog() const {
  std::ifstream in(dir_ / "error.log", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool NginxProcess::Start(uint16_t port, std::string* error) {
  const std::string conf = (dir_ / "nginx.conf").string();
  const std::string prefix = dir_.string() + "/";
  const std::string log = (dir_ / "error.log").string();
  // `-e` sends messages from before the configuration is read to the log that ErrorLog returns.
  std::vector<char*> argv{const_cast<char*>(kNginx),         const_cast<char*>("-p"),
                          const_cast<char*>(prefix.c_str()), const_cast<char*>("-c"),
                          const_cast<char*>(conf.c_str()),   const_cast<char*>("-e"),
                          const_cast<char*>(log.c_str()),    nullptr};
  if (posix_spawn(&pid_, kNginx, nullptr, nullptr, argv.data(), environ) != 0) {
    *error = std::string("cannot run ") + kNginx + " (scripts/install-deps.sh installs it)";
    pid_ = -1;
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Accepts(port)) {
    int status = 0;
    // With WNOHANG, waitpid gives 0 while nginx runs and its id once it has exited, so a rejected
    // configuration ends the wait early.
    if (waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > deadline) {
      pid_ = -1;
      *error = "nginx did not start:\n" + ErrorLog();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace stashly::testing
