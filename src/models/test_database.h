#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "models/database.h"

namespace stashly {

// The current row's columns as texts joined by "|", NULL as "NULL".
inline std::string RowText(const Row& row) {
  std::string line;
  for (int i = 0; i < row.Size(); ++i) {
    if (i > 0) line += "|";
    line += row.IsNull(i) ? "NULL" : row.Text(i);
  }
  return line;
}

// Gives each test a fresh temporary directory holding an opened, empty database file.
class TempDatabaseTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "stashly-db-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "parcelhaven.db").string();
    db_.emplace(path_);
    const Result<void> opened = db_->Open();
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
  }

  void TearDown() override {
    db_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  Database& db() { return *db_; }

  // Runs statements on the writer, each in a transaction of its own; fails the test on error.
  void Run(std::initializer_list<std::string_view> statements) {
    for (std::string_view sql : statements) {
      const Result<int64_t> done = db().Write([&](Connection& conn) { return Exec(conn, sql); });
      ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message;
    }
  }

  // The rows of `sql` as RowText.
  std::vector<std::string> Rows(std::string_view sql) {
    const Result<std::vector<std::string>> rows =
        db().Read([&](Connection& conn) { return QueryAll(conn, sql, RowText); });
    EXPECT_TRUE(rows.has_value()) << sql << ": " << rows.error().message;
    return rows.has_value() ? *rows : std::vector<std::string>{};
  }

  std::filesystem::path dir_;
  std::string path_;
  std::optional<Database> db_;
};

}  // namespace stashly
