#pragma once

#include <span>
#include <string>
#include <string_view>

namespace stashly {

// What the operator asked for on the command line.
struct Command {
  enum class Kind {
    kServe,               // no arguments: serve HTTP
    kHelp,                // --help, -h
    kVersion,             // --version
    kBackup,              // backup DIR
    kRestore,             // restore DIR
    kResetAdminPassword,  // reset-admin-password
    kUsageError,          // anything else; `problem` says what was wrong
  };
  Kind kind = Kind::kServe;
  std::string dir;      // of backup and restore
  std::string problem;  // of a usage error
};

// Reads the arguments that follow the program's name.
Command ParseCommandLine(std::span<const std::string_view> args);

// The text of --help: usage, commands and the deployment settings by name.
std::string HelpText();
// The short usage shown after a usage error.
std::string UsageText();
// "stashly " and the version of the program.
std::string VersionText();
// The version of the program alone, such as "1.0.0".
std::string_view ProgramVersion();

}  // namespace stashly
