#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "config/app_settings.h"
#include "models/schema.h"
#include "models/test_database.h"

namespace stashly {

// A migrated database with the default settings in it, as the services find them after start-up.
class SettingsDatabaseTest : public TempDatabaseTest {
 protected:
  void SetUp() override {
    TempDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    const Result<void> migrated = MigrateSchema(db());
    ASSERT_TRUE(migrated.has_value()) << migrated.error().message;
    settings_ = std::make_unique<AppSettings>(db(), "Admin-Pass-1");
    settings_->InitDefaultConfig();
  }

  std::unique_ptr<AppSettings> settings_;
};

}  // namespace stashly
