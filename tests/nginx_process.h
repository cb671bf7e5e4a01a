#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <sys/types.h>

namespace stashly::testing {

// nginx (Debian's package) as one foreground process (no workers, so that killing it leaves
// nothing behind), unprivileged, with every file it writes in `dir` and `site` inside its http
// block. Killed on destruction.
class NginxProcess {
 public:
  NginxProcess(const std::filesystem::path& dir, const std::string& site);
  ~NginxProcess();
  NginxProcess(const NginxProcess&) = delete;
  NginxProcess& operator=(const NginxProcess&) = delete;

  // Starts nginx and waits until `port` (where `site` listens) takes connections; false, with
  // the reason and nginx's error log in `error`, when it exited or did not listen in time.
  bool Start(uint16_t port, std::string* error);
  // nginx's error log so far.
  std::string ErrorLog() const;

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

}  // namespace stashly::testing
