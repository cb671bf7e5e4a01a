#include "ops/reset_password.h"

#include <cerrno>
#include <string>
#include <system_error>

#include <boost/json/object.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "config/app_settings.h"
#include "config/data_root.h"
#include "config/initial_password.h"
#include "config/setting_keys.h"
#include "models/database.h"
#include "models/schema.h"
#include "tasks/leftover_sweep.h"
#include "utils/unique_fd.h"

namespace stashly {
namespace {

std::string ErrnoText() { return std::error_code(errno, std::generic_category()).message(); }

// Root takes the identity of the data root's owner (when that is another user) for good: the
// database's journal and the password file must stay readable by the service.
Result<void> ActAsOwnerOf(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Error{dir.string() + ": " + ErrnoText()};
  if (::geteuid() != 0 || st.st_uid == 0) return {};
  if (::setgid(st.st_gid) != 0 || ::setuid(st.st_uid) != 0) {
    return Error{"cannot act as the owner of " + dir.string() + ": " + ErrnoText()};
  }
  return {};
}

}  // namespace

Result<std::filesystem::path> ResetAdminPassword(const std::filesystem::path& data_root) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(DatabasePath(data_root), error)) {
    return Error{"no database in " + data_root.string() +
                 ": nothing to reset (a first start generates a password)"};
  }
  if (Result<void> owner = ActAsOwnerOf(data_root); !owner) return owner.error();
  const UniqueFd lock = LockFolder(data_root);
  if (!lock.valid()) {
    return Error{"the service is running on " + data_root.string() + ": stop it first"};
  }
  Database db{DatabasePath(data_root).string()};
  if (Result<void> opened = db.Open(); !opened) return opened.error();
  if (Result<void> migrated = MigrateSchema(db); !migrated) return migrated.error();
  Result<std::string> password = ReplaceAdminPasswordFile(data_root);
  if (!password) return password.error();
  {
    AppSettings settings(db, *password);
    settings.LoadConfig();
    settings.UpdateConfig(boost::json::object{{setting::kAdminToken, *password}});
  }
  // Read back as a starting server would, to be sure that the stored settings took it.
  AppSettings stored(db, std::string());
  stored.LoadConfig();
  if (stored.GetString(setting::kAdminToken) != *password) {
    return Error{"the new password could not be stored in the database; the old one stays"};
  }
  if (Result<void> closed = db.Close(); !closed) return closed.error();
  return data_root / kAdminPasswordFile;
}

}  // namespace stashly
