// The program: an operator's command, or the service.

#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "config/data_root.h"
#include "config/server_settings.h"
#include "ops/command_line.h"
#include "ops/commands.h"
#include "ops/stop_signals.h"
#include "utils/log.h"

namespace stashly {
namespace {

int Serve() {
  // Before any thread starts, so that only the stop-signal watcher takes them.
  BlockStopSignals();
  log::Init();
  const Result<log::Options> logging = log::OptionsFromEnvironment();
  if (!logging) log::Fatal(logging.error().message);
  log::Apply(*logging);
  // A client that goes away in the middle of a download must not end the process: sendfile has
  // no flag to keep a write to a closed connection from raising SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  Result<Deployment> deployment = ReadDeployment();
  if (!deployment) log::Fatal(deployment.error().message);
  const int status = App(std::move(*deployment), kDataRoot).Serve();
  log::Shutdown();
  return status;
}

}  // namespace
}  // namespace stashly

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const stashly::Command command = stashly::ParseCommandLine(args);
  if (command.kind != stashly::Command::Kind::kServe) {
    return stashly::RunOperatorCommand(command, std::string(stashly::kDataRoot));
  }
  return stashly::Serve();
}
