/*
 * Checks that the download secret is drawn once, kept in its `keyvalue` row and left out of the
 * settings. Each test starts from a freshly migrated temporary database and compares the secret it
 * was given with the row read back by SQL, so a secret that is returned but not stored fails.
 */
#include "config/download_secret.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/app_settings.h"
#include "models/schema.h"
#include "models/test_database.h"

namespace stashly {
namespace {

using testing::ElementsAre;
using testing::MatchesRegex;

class DownloadSecretTest : public OnBothEngines<TempDatabaseTest> {
 protected:
  void SetUp() override {
    TempDatabaseTest::SetUp();
    // A fatal failure in the base SetUp only leaves that function, so without this check the
    // migration would run on a database that was not set up.
    if (HasFatalFailure()) return;
    const Result<void> migrated = MigrateSchema(db());
    ASSERT_TRUE(migrated.has_value()) << migrated.error().message;
  }

  // Returns all matching rows, so a match with a single element also proves that no second row was
  // added.
  std::vector<std::string> StoredSecrets() {
    return Rows("SELECT value FROM keyvalue WHERE key = 'download_secret'");
  }
};

INSTANTIATE_ON_BOTH_ENGINES(DownloadSecretTest);

TEST_P(DownloadSecretTest, IsDrawnOnceAndKeptAcrossStarts) {
  const std::string first = LoadDownloadSecret(db());
  EXPECT_THAT(first, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_THAT(StoredSecrets(), ElementsAre(first));
  EXPECT_EQ(LoadDownloadSecret(db()), first);
  EXPECT_THAT(StoredSecrets(), ElementsAre(first));

  // Without the row the next call has to draw again; two draws of 256 random bits do not coincide
  // in practice.
  Run({"DELETE FROM keyvalue"});
  const std::string second = LoadDownloadSecret(db());
  EXPECT_NE(second, first);
  EXPECT_THAT(StoredSecrets(), ElementsAre(second));
}

TEST_P(DownloadSecretTest, AStoredValueThatIsNotASecretIsReplaced) {
  const struct {
    const char* name;
    // An SQL literal with its own quotes, which lets one row store NULL.
    std::string value;
  } cases[] = {
      {"Empty", "''"},
      {"Null", "NULL"},
      {"Short", "'0123456789abcdef'"},
      {"NotHex", "'" + std::string(64, 'g') + "'"},
      {"UpperCase", "'" + std::string(64, 'A') + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The key is unique, so the row left by the previous case would make the insert fail.
    Run({"DELETE FROM keyvalue"});
    const std::string insert =
        "INSERT INTO keyvalue (key, value) VALUES ('download_secret', " + c.value + ")";
    Run({insert});
    const std::string secret = LoadDownloadSecret(db());
    EXPECT_THAT(secret, MatchesRegex("[0-9a-f]{64}"));
    EXPECT_THAT(StoredSecrets(), ElementsAre(secret));
  }
}

// The settings store carries the secret for the download keys, but it is not a setting: no
// settings answer shows it.
TEST_P(DownloadSecretTest, TheSettingsStoreHoldsItOutsideTheSettings) {
  AppSettings settings(db(), "Admin-Pass-1");
  settings.LoadConfig();
  EXPECT_THAT(StoredSecrets(), ElementsAre(settings.DownloadSecret()));
  EXPECT_FALSE(settings.GetAllConfig().contains("download_secret"));
  EXPECT_EQ(settings.GetString("download_secret"), "");
  const std::vector<std::string> document =
      Rows("SELECT value FROM keyvalue WHERE key = 'settings'");
  // Stops before document[0] is read from an empty result.
  ASSERT_EQ(document.size(), 1u);
  EXPECT_EQ(document[0].find(settings.DownloadSecret()), std::string::npos);
}

}  // namespace
}  // namespace stashly
