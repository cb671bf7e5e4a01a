/*
 * Runs a parsed command and turns its result into console output and an exit status.
 * RunOperatorCommand picks the handler by kind; backup and restore pass the callbacks of
 * ConsoleOutput down to the operation and print their closing summary through the same ones.
 * Failures come back as Results and end in one common message format.
 */
#include "ops/commands.h"

#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ops/backup.h"
#include "ops/reset_password.h"

namespace stashly {
namespace {

// Flushed after each text, so that progress shows as it happens even through a pipe, and the two
// streams keep their order on a shared terminal.
void Print(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

OpsOutput ConsoleOutput() {
  return OpsOutput{
      .progress = [](std::string_view line) { Print(stdout, std::string(line) + "\n"); },
      .warning =
          [](std::string_view line) { Print(stderr, "warning: " + std::string(line) + "\n"); },
  };
}

// Answers the exit status, so that a handler can report and leave in one statement.
int Failed(std::string_view command, const Error& error) {
  Print(stderr, fmt::format("stashly {}: {}\n", command, error.message));
  return 1;
}

int Backup(const std::filesystem::path& dir, const std::filesystem::path& data_root) {
  const OpsOutput out = ConsoleOutput();
  const Result<BackupSummary> done = BackupData(data_root, dir, out);
  if (!done) return Failed("backup", done.error());
  out.progress(fmt::format("Backup complete in {}: {} shares, {} files, {}", dir.string(),
                           done->shares, done->files, HumanBytes(done->bytes)));
  return 0;
}

int Restore(const std::filesystem::path& dir, const std::filesystem::path& data_root) {
  const OpsOutput out = ConsoleOutput();
  const Result<RestoreSummary> done = RestoreData(dir, data_root, out);
  if (!done) return Failed("restore", done.error());
  out.progress(fmt::format("Restored {} shares and {} files into {}", done->shares, done->files,
                           data_root.string()));
  // An empty path means that no earlier data folder was set aside, and the line is left out.
  if (!done->previous.empty()) {
    out.progress("The data folder it replaced is kept as " + done->previous.string());
  }
  return 0;
}

int ResetPassword(const std::filesystem::path& data_root) {
  const Result<std::filesystem::path> reset = ResetAdminPassword(data_root);
  if (!reset) return Failed("reset-admin-password", reset.error());
  Print(stdout, fmt::format("The administrator password was replaced. The new one is in {} "
                            "(readable by its owner only); sign in with it once the service "
                            "runs again.\n",
                            reset->string()));
  return 0;
}

}  // namespace

int RunOperatorCommand(const Command& command, const std::filesystem::path& data_root) {
  switch (command.kind) {
    case Command::Kind::kHelp:
      Print(stdout, HelpText());
      return 0;
    case Command::Kind::kVersion:
      Print(stdout, VersionText());
      return 0;
    case Command::Kind::kBackup:
      return Backup(command.dir, data_root);
    case Command::Kind::kRestore:
      return Restore(command.dir, data_root);
    case Command::Kind::kResetAdminPassword:
      return ResetPassword(data_root);
    // Serving has to be handled by the caller before this function: here kServe would end like a
    // usage error, with an empty problem and status 2. Listing both kinds instead of a default
    // lets the compiler warn when a new kind is not handled.
    case Command::Kind::kServe:
    case Command::Kind::kUsageError:
      break;
  }
  Print(stderr, fmt::format("stashly: {}\n{}", command.problem, UsageText()));
  return 2;
}

}  // namespace stashly
