#pragma once

#include <filesystem>

#include "utils/result.h"

namespace stashly {

// Replaces the administrator password of the stopped service whose data root is `data_root`
// with a new generated one: written to `data_root`/initial-admin-password (mode 0600) and put
// in the stored settings, so that it replaces a password changed in the console as well as the
// first one. The password itself is never printed or logged. Refused while a server holds the
// data root, or when it holds no database. Run by root, it acts as the data root's owner, so
// that the files it writes stay the service's. Answers the file's path.
Result<std::filesystem::path> ResetAdminPassword(const std::filesystem::path& data_root);

}  // namespace stashly
