#pragma once

#include <string>
#include <string_view>

namespace stashly {

class Database;

// Key of the `keyvalue` row that holds the secret of download keys.
inline constexpr std::string_view kDownloadSecretKey = "download_secret";

// The secret that download keys are made with: 256 random bits as 64 lower-case hex digits,
// drawn on the first start and kept in the `keyvalue` row `download_secret`, so that links stay
// valid across restarts and do not depend on the administrator password. A stored value that is
// not 64 hex digits is replaced. When the row cannot be read or written, a fresh secret serves
// this process only (its links end with it). The secret is never written to a log.
std::string LoadDownloadSecret(Database& db);

}  // namespace stashly
