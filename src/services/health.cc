#include "services/health.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "models/database.h"
#include "utils/unique_fd.h"

namespace stashly {
namespace {

bool DatabaseAnswers(Database& db) {
  const Result<int64_t> answered = db.Read([](Connection& conn) {
    // SQLite reads the file's first page for it; a server answers from its catalogue.
    return QueryInt(conn, conn.Dialect() == SqlDialect::kSqlite
                              ? "SELECT count(*) FROM sqlite_master"
                              : "SELECT 1");
  });
  return answered.has_value();
}

bool TakesAFile(const std::filesystem::path& dir) {
  const UniqueFd file(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (file.valid()) return true;
  // A file system without unnamed files: whether the folder may be written at all.
  if (errno == EOPNOTSUPP || errno == EISDIR) return ::access(dir.c_str(), W_OK) == 0;
  return false;
}

}  // namespace

HealthReport HealthCheck::Check() const {
  return HealthReport{.database = DatabaseAnswers(db_), .storage = TakesAFile(data_root_)};
}

}  // namespace stashly
