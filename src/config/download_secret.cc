#include "config/download_secret.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "models/database.h"
#include "models/db_time.h"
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
  // The statement helpers log a failing statement with its parameters, so these statements are
  // run by hand: a failure reaches the log as SQLite's message alone, never with the secret.
  const Result<void> kept = db.Write([&](Connection& conn) -> Result<void> {
    SQLite::Statement row(conn,
                          "SELECT `id`, `value` FROM `keyvalue` WHERE `key` = ? ORDER BY `id` "
                          "LIMIT 1");
    row.bind(1, std::string(kDownloadSecretKey));
    if (row.executeStep()) {
      const std::string stored = row.getColumn(1).getString();
      if (IsSecret(stored)) {
        secret = stored;
        return {};
      }
      SQLite::Statement update(conn, "UPDATE `keyvalue` SET `value` = ? WHERE `id` = ?");
      update.bind(1, fresh);
      update.bind(2, row.getColumn(0).getInt64());
      update.exec();
    } else {
      SQLite::Statement insert(
          conn, "INSERT INTO `keyvalue` (`key`, `value`, `created_at`) VALUES (?, ?, ?)");
      insert.bind(1, std::string(kDownloadSecretKey));
      insert.bind(2, fresh);
      insert.bind(3, FormatDbTime(NowLocal()));
      insert.exec();
    }
    return {};
  });
  if (!kept) {
    secret = fresh;
    log::Info("下载密钥保存失败，下载链接将在重启后失效: " + kept.error().message);
  }
  return secret;
}

}  // namespace stashly
