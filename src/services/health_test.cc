/*
 * Runs HealthCheck against a real test database and a real folder, on both database engines. One
 * test expects both probes to pass and leave the folder's listing unchanged; the other breaks only
 * the folder, so the database probe must still pass while the report as a whole fails.
 */
#include "services/health.h"

#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "models/test_database.h"

namespace stashly {
namespace {

class HealthTest : public OnBothEngines<TempDatabaseTest> {
 protected:
  std::set<std::string> Entries() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
};

INSTANTIATE_ON_BOTH_ENGINES(HealthTest);

TEST_P(HealthTest, HealthyWhenTheDatabaseAnswersAndTheFolderTakesAFile) {
  const std::set<std::string> before = Entries();
  const HealthReport report = HealthCheck(db(), dir_).Check();
  EXPECT_TRUE(report.database);
  EXPECT_TRUE(report.storage);
  EXPECT_TRUE(report.healthy());
  // The probe's file is unnamed: the folder holds what it held before.
  EXPECT_EQ(Entries(), before);
}

TEST_P(HealthTest, UnhealthyWhenTheDataFolderTakesNoFile) {
  std::ofstream(dir_ / "a-file") << "x";
  // Opening a missing path gives ENOENT and a regular file ENOTDIR, so neither reaches the
  // access() fallback.
  for (const std::filesystem::path& root : {dir_ / "missing", dir_ / "a-file"}) {
    SCOPED_TRACE(root.string());
    const HealthReport report = HealthCheck(db(), root).Check();
    EXPECT_TRUE(report.database);
    EXPECT_FALSE(report.storage);
    EXPECT_FALSE(report.healthy());
  }
}

}  // namespace
}  // namespace stashly
