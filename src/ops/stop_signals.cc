/*
 * Turns the stop signals into callbacks on one watcher thread, which sleeps in poll on two
 * descriptors: a signalfd that delivers the signals and an eventfd that other threads write to.
 * The destructor and Settled set a flag under mu_ and then wake the watcher, which reads both
 * flags at the top of each round. BlockStopSignals has to come first, since an unblocked signal
 * would be handled in the ordinary way and not be held for the signalfd.
 */
#include "ops/stop_signals.h"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>

#include "utils/log.h"

namespace stashly {
namespace {

using Clock = std::chrono::steady_clock;

// The thread mask and the signalfd both use this set, so a signal added here is blocked and read
// alike.
sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

std::string_view SignalName(uint32_t signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    default:
      return "signal";
  }
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::StopSignals(std::chrono::milliseconds grace, Actions actions)
    : grace_(grace),
      actions_(std::move(actions)),
      signal_fd_([] {
        const sigset_t set = StopSet();
        return ::signalfd(-1, &set, SFD_CLOEXEC);
      }()),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      thread_([this] { watch(); }) {}

StopSignals::~StopSignals() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  wake();
  thread_.join();
}

void StopSignals::Settled() {
  {
    std::lock_guard lock(mu_);
    settled_ = true;
  }
  wake();
}

void StopSignals::wake() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_.get(), &one, sizeof one);
}

void StopSignals::watch() {
  std::optional<Clock::time_point> deadline;  // of the grace period, while it runs
  bool stopping = false;
  for (;;) {
    int timeout_ms = -1;
    {
      std::lock_guard lock(mu_);
      if (quit_) return;
      if (settled_) deadline.reset();
    }
    if (deadline) {
      // Rounded up so that 0.4 ms left waits 1 ms instead of spinning with 0. A deadline already
      // past is raised to 0, because poll takes a negative timeout as no limit.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      timeout_ms = static_cast<int>(std::max<int64_t>(left.count(), 0));
    }
    pollfd fds[2] = {{.fd = signal_fd_.get(), .events = POLLIN, .revents = 0},
                     {.fd = wake_fd_.get(), .events = POLLIN, .revents = 0}};
    const int ready = ::poll(fds, 2, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;  // cannot happen with two valid descriptors
    }
    if (ready == 0) {
      // With the deadline cleared, the next poll waits without limit and overdue is not called
      // again.
      deadline.reset();
      actions_.overdue();
      continue;
    }
    if (fds[1].revents != 0) {
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = ::read(wake_fd_.get(), &count, sizeof count);
    }
    if (fds[0].revents == 0) continue;
    signalfd_siginfo info{};
    if (::read(signal_fd_.get(), &info, sizeof info) != sizeof info) continue;
    const std::string_view name = SignalName(info.ssi_signo);
    if (stopping) {
      log::Exit("再次收到 " + std::string(name) + " 信号，立即退出",
                128 + static_cast<int>(info.ssi_signo));
    }
    stopping = true;
    deadline = Clock::now() + grace_;
    actions_.begin(name);
  }
}

}  // namespace stashly
