// The definition of CrashPoint that the crash-test program links: it kills the process with
// SIGKILL at the point named by STASHLY_CRASH_POINT, as a power cut or an OOM kill would, with
// nothing flushed or unwound.

#include <csignal>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "utils/crash_point.h"

namespace stashly {
namespace {

// Read once, at the first point reached; the environment does not change afterwards.
const std::string& ArmedPoint() {
  static const std::string armed = [] {
    const char* name = std::getenv("STASHLY_CRASH_POINT");
    return std::string(name != nullptr ? name : "");
  }();
  return armed;
}

}  // namespace

void CrashPoint(std::string_view name) {
  if (!ArmedPoint().empty() && name == ArmedPoint()) ::kill(::getpid(), SIGKILL);
}

}  // namespace stashly
