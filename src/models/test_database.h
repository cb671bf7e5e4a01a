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

// testing::CreateTestDatabase of tests/postgres_server.h, for tests in this namespace.
void CreatePostgresTestDatabase(std::string* url);

// Gives each test a fresh temporary directory and an opened, empty database: a file in that
// directory, or a database of its own on the test program's PostgreSQL server (see OnBothEngines).
class TempDatabaseTest : public testing::Test {
 protected:
  // The engine of the test's database.
  virtual SqlDialect engine() const { return SqlDialect::kSqlite; }
  bool on_postgres() const { return engine() == SqlDialect::kPostgres; }

  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "stashly-db-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "parcelhaven.db").string();
    std::string target = path_;
    if (on_postgres()) {
      CreatePostgresTestDatabase(&target);
      if (HasFatalFailure() || IsSkipped()) return;
    }
    db_.emplace(target);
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

  // Makes every INSERT into `table` fail with the message "no", as a full disk or a broken file
  // would.
  void RefuseInserts(std::string_view table) {
    const std::string name(table);
    if (on_postgres()) {
      const std::string trigger = "CREATE TRIGGER refuse BEFORE INSERT ON " + name +
                                  " FOR EACH ROW EXECUTE FUNCTION refuse()";
      Run(
          {"CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
           "$$ BEGIN RAISE EXCEPTION 'no'; END $$",
           trigger});
    } else {
      const std::string trigger = "CREATE TRIGGER refuse BEFORE INSERT ON " + name +
                                  " BEGIN SELECT RAISE(ABORT, 'no'); END";
      Run({trigger});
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

// A database test suite that runs once on each engine: derive the fixture from
// OnBothEngines<Base>, write its tests with TEST_P and name the suite in
// INSTANTIATE_ON_BOTH_ENGINES.
template <class Base = TempDatabaseTest>
class OnBothEngines : public Base, public ::testing::WithParamInterface<SqlDialect> {
 protected:
  SqlDialect engine() const override { return this->GetParam(); }
};

inline std::string EngineName(const ::testing::TestParamInfo<SqlDialect>& info) {
  return info.param == SqlDialect::kPostgres ? "Postgres" : "Sqlite";
}

#define INSTANTIATE_ON_BOTH_ENGINES(suite) \
  INSTANTIATE_TEST_SUITE_P(                \
      Engines, suite, ::testing::Values(SqlDialect::kSqlite, SqlDialect::kPostgres), EngineName)

}  // namespace stashly
