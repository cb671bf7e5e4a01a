/*
 * Checks the parser with a table of argument lists and the expected results, then checks the help
 * and version texts for the parts they must have. No command is carried out and nothing is read
 * from the environment.
 */
#include "ops/command_line.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace stashly {
namespace {

// There is no field for the wording of a problem: the cases ask only whether one is given, so
// messages can be reworded freely.
struct ParseCase {
  const char* name;
  std::vector<std::string_view> args;
  Command::Kind kind;
  std::string dir;
};

TEST(CommandLineTest, ParsesWhatOperatorsType) {
  using K = Command::Kind;
  const ParseCase cases[] = {
      {"NothingServes", {}, K::kServe, ""},
      {"Help", {"--help"}, K::kHelp, ""},
      {"ShortHelp", {"-h"}, K::kHelp, ""},
      {"Version", {"--version"}, K::kVersion, ""},
      {"Backup", {"backup", "/srv/backups/monday"}, K::kBackup, "/srv/backups/monday"},
      {"Restore", {"restore", "monday"}, K::kRestore, "monday"},
      {"BackupWithoutFolder", {"backup"}, K::kUsageError, ""},
      {"BackupWithTwoFolders", {"backup", "a", "b"}, K::kUsageError, ""},
      {"FolderThatLooksLikeAnOption", {"restore", "--force"}, K::kUsageError, ""},
      {"UnknownCommand", {"serve"}, K::kUsageError, ""},
      {"UnknownOption", {"--port=80"}, K::kUsageError, ""},
      {"HelpWithAnArgument", {"--help", "backup"}, K::kUsageError, ""},
  };
  for (const ParseCase& c : cases) {
    // The checks below are shared by the whole table, so the case's name is what tells a failure
    // apart.
    SCOPED_TRACE(c.name);
    const Command command = ParseCommandLine(c.args);
    EXPECT_EQ(command.kind, c.kind);
    EXPECT_EQ(command.dir, c.dir);
    // Holds in both directions: a usage error must explain itself, and other kinds must leave
    // `problem` empty.
    EXPECT_EQ(command.problem.empty(), c.kind != K::kUsageError);
  }
}

TEST(CommandLineTest, HelpNamesTheCommandsAndTheVersion) {
  const std::string help = HelpText();
  for (const char* part : {"Usage: stashly", "backup DIR", "restore DIR", "--version",
                           "STASHLY_SHUTDOWN_GRACE", "STASHLY_PORT"}) {
    EXPECT_THAT(help, testing::HasSubstr(part));
  }
  EXPECT_EQ(VersionText(), "stashly " + std::string(ProgramVersion()) + "\n");
  // MatchesRegex compares the whole string: "1.0.0" passes, "1.0.0-rc1" does not.
  EXPECT_THAT(std::string(ProgramVersion()), testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+"));
}

}  // namespace
}  // namespace stashly
