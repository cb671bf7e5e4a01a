#include "config/download_secret.h"

#include "models/database.h"
#include "models/db_time.h"
#include "models/key_values.h"
#include "utils/codes.h"
#include "utils/log.h"

namespace stashly {
namespace {

constexpr size_t kSecretDigits = 64;  // 256 bits
constexpr std::string_view kHexDigits = "0123456789abcdef";

bool IsSecret(std::string_view text) {
  return text.size() == kSecretDigits && text.find_first_not_of(kHexDigits) == std::string::npos;
}

}  // namespace

std::string LoadDownloadSecret(Database& db) {
  const std::string fresh = RandomText(kSecretDigits, kHexDigits);
  std::string secret = fresh;
  // The statement helpers log a failing statement with its placeholders, never the secret.
  const auto load = [&](Connection& conn) -> Result<void> {
    const Result<std::optional<std::string>> stored = StoredValue(conn, kDownloadSecretKey);
    if (!stored) return stored.error();
    if (*stored && IsSecret(**stored)) {
      secret = **stored;
      return {};
    }
    return StoreKeyValue(conn, kDownloadSecretKey, fresh);
  };
  Result<void> kept = db.Write(load);
  // Nodes that share a database and start together may both find no secret: the unique key
  // keeps the first one stored, and the second attempt reads it.
  if (!kept) kept = db.Write(load);
  if (!kept) {
    secret = fresh;
    log::Info("下载密钥保存失败，下载链接将在重启后失效: " + kept.error().message);
  }
  return secret;
}

}  // namespace stashly
