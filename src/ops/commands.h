#pragma once

#include <filesystem>

#include "ops/command_line.h"

namespace stashly {

// Carries out every command but serving: prints the help, the version or the usage, or runs a
// backup or a restore of `data_root`, with progress on standard output and warnings and errors
// on standard error. Answers the process's exit status: 0 on success, 1 when the command failed,
// 2 for a usage error.
int RunOperatorCommand(const Command& command, const std::filesystem::path& data_root);

}  // namespace stashly
