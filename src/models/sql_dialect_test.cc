/*
 * Checks the rewriting of SQLite-spelled statements for PostgreSQL and the telling of database
 * URLs from file paths. Both functions depend only on the text passed in, so the tests need no
 * database, share no state and can run in any order.
 */
#include "models/sql_dialect.h"

#include <gtest/gtest.h>

namespace stashly {
namespace {

TEST(ToPostgresSqlTest, SpellsStatementsAsPostgresDoes) {
  // Parameter numbers run across the whole statement: in the LIKE case the pattern takes $1, so
  // the LIMIT after it must get $2.
  const struct {
    const char* sqlite;
    const char* postgres;
  } cases[] = {
      {"SELECT `id` FROM `filecodes` WHERE `code` = ? AND `size` > ?",
       R"(SELECT "id" FROM "filecodes" WHERE "code" = $1 AND "size" > $2)"},
      {"BEGIN IMMEDIATE", "BEGIN"},
      {"BEGIN ISOLATION LEVEL REPEATABLE READ", "BEGIN ISOLATION LEVEL REPEATABLE READ"},
      {"SAVEPOINT `write`", R"(SAVEPOINT "write")"},
      {"SELECT count(*) FROM `t` WHERE `prefix` LIKE ? LIMIT ?",
       R"(SELECT count(*) FROM "t" WHERE "prefix" ILIKE $1 ESCAPE '' LIMIT $2)"},
      // Literals and quoted names keep their question marks, backticks and LIKE.
      {"SELECT 'a?b`c', \"x?\" FROM t WHERE a = ? AND b LIKE 'x%'",
       R"(SELECT 'a?b`c', "x?" FROM t WHERE a = $1 AND b LIKE 'x%')"},
      {"SELECT 'it''s ?' WHERE a = ?", "SELECT 'it''s ?' WHERE a = $1"},
      // Words that only contain LIKE are not it.
      {"SELECT unlikely, likes FROM t WHERE x = ?", "SELECT unlikely, likes FROM t WHERE x = $1"},
      // Function bodies and comments are PostgreSQL's own.
      {"CREATE FUNCTION f() AS $fn$ SELECT 'a' ~ '^b?$' $fn$ -- `x` ?\nSELECT ?",
       "CREATE FUNCTION f() AS $fn$ SELECT 'a' ~ '^b?$' $fn$ -- `x` ?\nSELECT $1"},
      {"SELECT $$ ? $$, ?", "SELECT $$ ? $$, $1"},
      {"", ""},
  };
  // The expectation is non-fatal, so later cases still run after a mismatch; the streamed input
  // tells which case failed.
  for (const auto& c : cases) EXPECT_EQ(ToPostgresSql(c.sqlite), c.postgres) << c.sqlite;
}

TEST(ToPostgresSqlTest, TellsADatabaseUrlFromAFile) {
  EXPECT_TRUE(IsPostgresUrl("postgresql://u@127.0.0.1:5432/db"));
  EXPECT_TRUE(IsPostgresUrl("postgres://u@h/db"));
  EXPECT_FALSE(IsPostgresUrl("./data/parcelhaven.db"));
  // The scheme counts only at the very start and with its "://".
  EXPECT_FALSE(IsPostgresUrl("file:postgresql.db"));
}

}  // namespace
}  // namespace stashly
