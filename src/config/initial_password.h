#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace stashly {

// The environment variable through which the operator may give the initial administrator
// password.
inline constexpr std::string_view kAdminPasswordVariable = "STASHLY_ADMIN_PASSWORD";
// The file, inside the data directory, that keeps a generated (or operator-written) password.
inline constexpr std::string_view kAdminPasswordFile = "initial-admin-password";

// The initial administrator password, which becomes the default of the `admin_token` setting:
//   1. STASHLY_ADMIN_PASSWORD when it is set and not empty;
//   2. otherwise the content of `data_dir`/initial-admin-password, without its trailing line
//      breaks (an empty file is an error, so that nobody can sign in with an empty password);
//   3. otherwise a new password of 24 letters and digits from the secure random source, written
//      to that file (created with mode 0600, never readable by others, with a line feed after
//      the password); the log then names the file, never the password.
// `data_dir` must exist. Errors carry a message for the fatal start-up line: the file cannot be
// read, is empty, or cannot be created or written (a partly written file is removed).
// Call once at start-up, before other threads run (it reads the environment).
Result<std::string> InitialAdminPassword(const std::filesystem::path& data_dir);

// Generates a new password as InitialAdminPassword does and puts it in
// `data_dir`/initial-admin-password in place of what the file held (written to a new 0600 file
// first, flushed, then renamed over it). Answers the password; the caller never logs it.
Result<std::string> ReplaceAdminPasswordFile(const std::filesystem::path& data_dir);

}  // namespace stashly
