/*
 * Runs MigrateSchema on new and hand-made databases and compares the schema and rows that result.
 * The SQLite tests read the CREATE texts back from sqlite_master, which holds the migration to an
 * exact spelling, while the PostgreSQL test reads columns and indexes from the server's
 * catalogues. Old tables go through one parameterised test: build the earlier table, migrate, then
 * check rows, object names and the table's text. The remaining tests cover what a rebuild must
 * carry over and where a failure stops the work.
 */
#include "models/schema.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "models/test_database.h"

namespace stashly {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::UnorderedElementsAre;

// SQLite keeps a CREATE statement as it was written, so this must equal what CreateTableSql builds
// byte for byte: backquoted names, no space after a comma, and within a column the order type,
// key, NOT NULL, default. A changed column in FileCodes needs the same change here.
constexpr std::string_view kFileCodesSql =
    "CREATE TABLE `filecodes` (`id` integer PRIMARY KEY AUTOINCREMENT,`code` text NOT "
    "NULL,`prefix` text DEFAULT \"\",`suffix` text DEFAULT \"\",`uuid_file_name` text,`file_path` "
    "text,`size` integer DEFAULT 0,`text` text,`expired_at` datetime,`expired_count` integer "
    "DEFAULT 0,`used_count` integer DEFAULT 0,`created_at` datetime,`file_hash` text,`is_chunked` "
    "numeric DEFAULT false,`upload_id` text)";
// MigrateTable looks indexes up by name: one with this name is taken as present whatever its
// columns are.
constexpr std::string_view kFileCodesIndexSql =
    "CREATE UNIQUE INDEX `idx_filecodes_code` ON `filecodes`(`code`)";
constexpr std::string_view kFileCodesFileIndexSql =
    "CREATE INDEX `idx_filecodes_uuid_file_name` ON `filecodes`(`uuid_file_name`)";
constexpr std::string_view kFileCodesExpiryIndexSql =
    "CREATE INDEX `idx_filecodes_expired_at` ON `filecodes`(`expired_at`)";
constexpr std::string_view kFileCodesCreatedIndexSql =
    "CREATE INDEX `idx_filecodes_created_at` ON `filecodes`(`created_at`,`size`)";
constexpr std::string_view kUploadChunkSql =
    "CREATE TABLE `uploadchunk` (`id` integer PRIMARY KEY AUTOINCREMENT,`upload_id` text NOT "
    "NULL,`chunk_index` integer NOT NULL,`chunk_hash` text NOT NULL,`total_chunks` integer NOT "
    "NULL,`file_size` integer NOT NULL,`chunk_size` integer NOT NULL,`file_name` text NOT "
    "NULL,`created_at` datetime,`completed` numeric NOT NULL DEFAULT false)";
constexpr std::string_view kUploadChunkIndexSql =
    "CREATE INDEX `idx_uploadchunk_upload_id` ON `uploadchunk`(`upload_id`)";
constexpr std::string_view kKeyValueSql =
    "CREATE TABLE `keyvalue` (`id` integer PRIMARY KEY AUTOINCREMENT,`key` text NOT "
    "NULL,`value` text,`created_at` datetime)";
constexpr std::string_view kKeyValueIndexSql =
    "CREATE UNIQUE INDEX `idx_keyvalue_key` ON `keyvalue`(`key`)";

std::string S(std::string_view v) { return std::string(v); }

class SchemaTest : public TempDatabaseTest {
 protected:
  // A failed ASSERT_TRUE returns from this helper but not from the calling test, whose later
  // checks still run.
  void Migrate() {
    const Result<void> done = MigrateSchema(db());
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }

  // Includes sqlite_sequence, which SQLite adds by itself with the first AUTOINCREMENT table.
  std::vector<std::string> ObjectNames() { return Rows("SELECT name FROM sqlite_master"); }

  // The stored CREATE text, or "" when nothing has that name, which is how a test sees that a
  // table was not created. The name is pasted into the SQL unescaped, so pass plain table names.
  std::string TableSql(std::string_view table) {
    const std::vector<std::string> rows =
        Rows("SELECT sql FROM sqlite_master WHERE name = '" + S(table) + "'");
    return rows.empty() ? "" : rows.front();
  }
};

// MigrateSchema branches on the database's dialect, so with this engine the same Migrate call
// takes the PostgreSQL path. Columns and Indexes stand in for the base's helpers, which read
// SQLite's own catalogue.
class SchemaPostgresTest : public SchemaTest {
 protected:
  SqlDialect engine() const override { return SqlDialect::kPostgres; }

  // Ordered by table name, then by position, so the expected list runs filecodes, keyvalue,
  // uploadchunk rather than in creation order. The name list leaves out limiter_counts, which the
  // same migration creates.
  std::vector<std::string> Columns() {
    return Rows(
        "SELECT table_name, column_name, data_type, is_nullable, column_default, "
        "is_identity FROM information_schema.columns WHERE table_schema = current_schema() "
        "AND table_name IN ('filecodes', 'keyvalue', 'uploadchunk') "
        "ORDER BY table_name, ordinal_position");
  }

  // pg_indexes also lists the indexes behind the primary keys, hence three _pkey entries that no
  // IndexDef names.
  std::vector<std::string> Indexes() {
    return Rows(
        "SELECT indexname, indexdef FROM pg_indexes WHERE schemaname = current_schema() "
        "AND tablename IN ('filecodes', 'keyvalue', 'uploadchunk') ORDER BY indexname");
  }
};

// Migrating again, as every start does, keeps the rows and adds nothing. (The limiters' table is
// the limiter's tests' concern.)
TEST_F(SchemaPostgresTest, MigratingTwiceGivesTheTablesColumnsAndIndexes) {
  Migrate();
  Run({"INSERT INTO filecodes (code) VALUES ('12345')"});
  // Taken after the first run and compared after the second, so the expected lists further down,
  // checked against these copies, hold for both runs.
  const std::vector<std::string> columns = Columns();
  const std::vector<std::string> indexes = Indexes();

  Migrate();

  EXPECT_EQ(Columns(), columns);
  EXPECT_EQ(Indexes(), indexes);
  // The omitted columns took their defaults: prefix an empty string, which shows as nothing
  // between two bars, and is_chunked 0. The id 1 came from the identity column.
  EXPECT_THAT(Rows("SELECT id, code, prefix, is_chunked FROM filecodes"),
              ElementsAre("1|12345||0"));
  // The fields are table, column, type, nullable, default and identity. Row keys are bigint
  // identities without a default, time columns are text, and the two boolean columns are smallint
  // with default 0.
  EXPECT_THAT(
      columns,
      ElementsAre(
          "filecodes|id|bigint|NO|NULL|YES", "filecodes|code|text|NO|NULL|NO",
          "filecodes|prefix|text|YES|''::text|NO", "filecodes|suffix|text|YES|''::text|NO",
          "filecodes|uuid_file_name|text|YES|NULL|NO", "filecodes|file_path|text|YES|NULL|NO",
          "filecodes|size|bigint|YES|0|NO", "filecodes|text|text|YES|NULL|NO",
          "filecodes|expired_at|text|YES|NULL|NO", "filecodes|expired_count|bigint|YES|0|NO",
          "filecodes|used_count|bigint|YES|0|NO", "filecodes|created_at|text|YES|NULL|NO",
          "filecodes|file_hash|text|YES|NULL|NO", "filecodes|is_chunked|smallint|YES|0|NO",
          "filecodes|upload_id|text|YES|NULL|NO", "keyvalue|id|bigint|NO|NULL|YES",
          "keyvalue|key|text|NO|NULL|NO", "keyvalue|value|text|YES|NULL|NO",
          "keyvalue|created_at|text|YES|NULL|NO", "uploadchunk|id|bigint|NO|NULL|YES",
          "uploadchunk|upload_id|text|NO|NULL|NO", "uploadchunk|chunk_index|bigint|NO|NULL|NO",
          "uploadchunk|chunk_hash|text|NO|NULL|NO", "uploadchunk|total_chunks|bigint|NO|NULL|NO",
          "uploadchunk|file_size|bigint|NO|NULL|NO", "uploadchunk|chunk_size|bigint|NO|NULL|NO",
          "uploadchunk|file_name|text|NO|NULL|NO", "uploadchunk|created_at|text|YES|NULL|NO",
          "uploadchunk|completed|smallint|NO|0|NO"));
  EXPECT_THAT(
      indexes,
      ElementsAre(
          "filecodes_pkey|CREATE UNIQUE INDEX filecodes_pkey ON public.filecodes USING btree (id)",
          "idx_filecodes_code|CREATE UNIQUE INDEX idx_filecodes_code ON public.filecodes USING "
          "btree (code)",
          "idx_filecodes_created_at|CREATE INDEX idx_filecodes_created_at ON public.filecodes "
          "USING btree (created_at, size)",
          "idx_filecodes_expired_at|CREATE INDEX idx_filecodes_expired_at ON public.filecodes "
          "USING btree (expired_at)",
          "idx_filecodes_uuid_file_name|CREATE INDEX idx_filecodes_uuid_file_name ON "
          "public.filecodes USING btree (uuid_file_name)",
          "idx_keyvalue_key|CREATE UNIQUE INDEX idx_keyvalue_key ON public.keyvalue USING btree "
          "(key)",
          "idx_uploadchunk_upload_id|CREATE INDEX idx_uploadchunk_upload_id ON "
          "public.uploadchunk USING btree (upload_id)",
          "keyvalue_pkey|CREATE UNIQUE INDEX keyvalue_pkey ON public.keyvalue USING btree (id)",
          "uploadchunk_pkey|CREATE UNIQUE INDEX uploadchunk_pkey ON public.uploadchunk USING "
          "btree (id)"));
}

TEST_F(SchemaTest, CreatesExactlyTheNineStatementsOnANewDatabase) {
  Migrate();
  // Three tables and six indexes make nine. Ordering by rowid gives the order of creation, a table
  // followed by its indexes; the name filter drops sqlite_sequence, which SQLite creates itself.
  EXPECT_THAT(
      Rows("SELECT sql FROM sqlite_master WHERE name != 'sqlite_sequence' ORDER BY rowid"),
      ElementsAre(S(kFileCodesSql), S(kFileCodesIndexSql), S(kFileCodesFileIndexSql),
                  S(kFileCodesExpiryIndexSql), S(kFileCodesCreatedIndexSql), S(kUploadChunkSql),
                  S(kUploadChunkIndexSql), S(kKeyValueSql), S(kKeyValueIndexSql)));
  EXPECT_THAT(Rows("SELECT type, name FROM sqlite_master"),
              UnorderedElementsAre(
                  "table|filecodes", "table|sqlite_sequence", "index|idx_filecodes_code",
                  "index|idx_filecodes_uuid_file_name", "index|idx_filecodes_expired_at",
                  "index|idx_filecodes_created_at", "table|uploadchunk",
                  "index|idx_uploadchunk_upload_id", "table|keyvalue", "index|idx_keyvalue_key"));
}

TEST_F(SchemaTest, SecondMigrationChangesNothing) {
  Migrate();
  Run({"INSERT INTO filecodes (code, created_at) VALUES ('12345', '2024-05-01 09:03:07+08:00')",
       "INSERT INTO uploadchunk (upload_id, chunk_index, chunk_hash, total_chunks, file_size, "
       "chunk_size, file_name) VALUES ('u', -1, 'h', 2, 10, 5, 'a.bin')",
       "INSERT INTO keyvalue (key, value) VALUES ('settings', '{}')"});
  // SQLite raises schema_version when the schema changes, so an equal number shows that no table
  // was rebuilt, not even to the same text. Inserts do not touch it, so it can be read after them.
  const std::vector<std::string> version = Rows("PRAGMA schema_version");
  const std::vector<std::string> schema = Rows("SELECT * FROM sqlite_master");

  Migrate();

  EXPECT_EQ(Rows("PRAGMA schema_version"), version);
  EXPECT_EQ(Rows("SELECT * FROM sqlite_master"), schema);
  EXPECT_THAT(Rows("SELECT id, code, prefix, is_chunked FROM filecodes"),
              ElementsAre("1|12345||0"));
  EXPECT_THAT(Rows("SELECT upload_id, completed FROM uploadchunk"), ElementsAre("u|0"));
  EXPECT_THAT(Rows("SELECT key, value FROM keyvalue"), ElementsAre("settings|{}"));
}

// One earlier form of a table and what migrating must make of it. The string_views point at
// literals or at the constants above, which outlive the cases.
struct LegacyCase {
  const char* name;
  std::vector<std::string_view> setup;  // run on the empty database before migrating
  std::string_view table;
  std::string_view rows_query;
  std::vector<std::string> rows;  // as read after migrating
  std::string_view table_sql;     // the table's CREATE statement after migrating
};

class LegacyTableTest : public SchemaTest, public testing::WithParamInterface<LegacyCase> {};

TEST_P(LegacyTableTest, MigratesKeepingRows) {
  const LegacyCase& c = GetParam();
  for (std::string_view sql : c.setup) Run({sql});

  Migrate();

  EXPECT_EQ(Rows(c.rows_query), c.rows);
  // A database made before the search indexes existed gets them, its rows untouched.
  EXPECT_THAT(ObjectNames(),
              UnorderedElementsAre("filecodes", "sqlite_sequence", "idx_filecodes_code",
                                   "idx_filecodes_uuid_file_name", "idx_filecodes_expired_at",
                                   "idx_filecodes_created_at", "uploadchunk",
                                   "idx_uploadchunk_upload_id", "keyvalue", "idx_keyvalue_key"));
  // A rebuilt table must read like a new one; a table that needed no rebuild keeps its own text
  // plus any added column.
  EXPECT_EQ(TableSql(c.table), c.table_sql);
}

// The first case takes the ADD COLUMN path, where old rows read NULL. Four cases force a rebuild:
// default 1 against 0, varchar(255) against text, a nullable completed against NOT NULL, and a
// missing id, which ALTER TABLE cannot add. For completed, the NULL passes through coalesce with
// false and becomes 0, while the 1 stays; without an id, the copied rows are numbered 1 and 2. The
// last case differs in letter case, quoting and spacing alone: '' and "" reduce to the same
// canonical default, so the table is left as it was.
INSTANTIATE_TEST_SUITE_P(
    Tables, LegacyTableTest,
    testing::Values(
        LegacyCase{
            "FileCodesWithoutUploadId",
            {"CREATE TABLE `filecodes` (`id` integer PRIMARY KEY AUTOINCREMENT,`code` text NOT "
             "NULL,`prefix` text DEFAULT \"\",`suffix` text DEFAULT \"\",`uuid_file_name` "
             "text,`file_path` text,`size` integer DEFAULT 0,`text` text,`expired_at` "
             "datetime,`expired_count` integer DEFAULT 0,`used_count` integer DEFAULT "
             "0,`created_at` datetime,`file_hash` text,`is_chunked` numeric DEFAULT false)",
             "INSERT INTO filecodes (code, text) VALUES ('12345', 'hello'), ('23456', 'world')"},
            "filecodes",
            "SELECT id, code, text, upload_id FROM filecodes",
            {"1|12345|hello|NULL", "2|23456|world|NULL"},
            // ADD COLUMN appends to the statement; nothing else changes.
            "CREATE TABLE `filecodes` (`id` integer PRIMARY KEY AUTOINCREMENT,`code` text NOT "
            "NULL,`prefix` text DEFAULT \"\",`suffix` text DEFAULT \"\",`uuid_file_name` "
            "text,`file_path` text,`size` integer DEFAULT 0,`text` text,`expired_at` "
            "datetime,`expired_count` integer DEFAULT 0,`used_count` integer DEFAULT "
            "0,`created_at` datetime,`file_hash` text,`is_chunked` numeric DEFAULT false, "
            "`upload_id` text)"},
        LegacyCase{
            "SizeDefaultDiffers",
            {"CREATE TABLE `filecodes` (`id` integer PRIMARY KEY AUTOINCREMENT,`code` text NOT "
             "NULL,`prefix` text DEFAULT \"\",`suffix` text DEFAULT \"\",`uuid_file_name` "
             "text,`file_path` text,`size` integer DEFAULT 1,`text` text,`expired_at` "
             "datetime,`expired_count` integer DEFAULT 0,`used_count` integer DEFAULT "
             "0,`created_at` datetime,`file_hash` text,`is_chunked` numeric DEFAULT "
             "false,`upload_id` text)",
             "INSERT INTO filecodes (code, size, expired_at) VALUES ('12345', 7, "
             "'2024-05-01 09:03:07+08:00'), ('23456', 0, NULL)"},
            "filecodes",
            "SELECT id, code, size, expired_at FROM filecodes",
            {"1|12345|7|2024-05-01 09:03:07+08:00", "2|23456|0|NULL"},
            kFileCodesSql},
        LegacyCase{"ValueTypeDiffers",
                   {"CREATE TABLE `keyvalue` (`id` integer PRIMARY KEY AUTOINCREMENT,`key` text "
                    "NOT NULL,`value` varchar(255),`created_at` datetime)",
                    "INSERT INTO keyvalue (key, value) VALUES ('settings', '{\"name\":\"x\"}')"},
                   "keyvalue",
                   "SELECT id, key, value FROM keyvalue",
                   {"1|settings|{\"name\":\"x\"}"},
                   kKeyValueSql},
        LegacyCase{
            "CompletedBecomesRequired",
            {"CREATE TABLE `uploadchunk` (`id` integer PRIMARY KEY AUTOINCREMENT,`upload_id` "
             "text NOT NULL,`chunk_index` integer NOT NULL,`chunk_hash` text NOT "
             "NULL,`total_chunks` integer NOT NULL,`file_size` integer NOT NULL,`chunk_size` "
             "integer NOT NULL,`file_name` text NOT NULL,`created_at` datetime,`completed` "
             "numeric DEFAULT false)",
             "INSERT INTO uploadchunk (upload_id, chunk_index, chunk_hash, total_chunks, "
             "file_size, chunk_size, file_name, completed) VALUES ('u', -1, 'h', 2, 10, 5, "
             "'a.bin', NULL), ('u', 0, 'c', 2, 10, 5, 'a.bin', 1)"},
            "uploadchunk",
            "SELECT id, chunk_index, completed FROM uploadchunk",
            {"1|-1|0", "2|0|1"},
            kUploadChunkSql},
        LegacyCase{"KeyColumnMissing",
                   {"CREATE TABLE keyvalue (`key` text NOT NULL, `value` text, `created_at` "
                    "datetime)",
                    "INSERT INTO keyvalue VALUES ('settings', '{}', NULL), ('sys_start', '1', "
                    "NULL)"},
                   "keyvalue",
                   "SELECT id, key, value FROM keyvalue ORDER BY id",
                   {"1|settings|{}", "2|sys_start|1"},
                   kKeyValueSql},
        LegacyCase{"SameDefinitionOtherSpelling",
                   {"CREATE TABLE filecodes (id INTEGER PRIMARY KEY AUTOINCREMENT, code TEXT NOT "
                    "NULL, prefix TEXT DEFAULT '', suffix TEXT DEFAULT '', uuid_file_name TEXT, "
                    "file_path TEXT, size INTEGER DEFAULT 0, text TEXT, expired_at DATETIME, "
                    "expired_count INTEGER DEFAULT 0, used_count INTEGER DEFAULT 0, created_at "
                    "DATETIME, file_hash TEXT, is_chunked NUMERIC DEFAULT FALSE, upload_id TEXT)",
                    "INSERT INTO filecodes (code) VALUES ('12345')"},
                   "filecodes",
                   "SELECT id, code, prefix FROM filecodes",
                   {"1|12345|"},
                   "CREATE TABLE filecodes (id INTEGER PRIMARY KEY AUTOINCREMENT, code TEXT NOT "
                   "NULL, prefix TEXT DEFAULT '', suffix TEXT DEFAULT '', uuid_file_name TEXT, "
                   "file_path TEXT, size INTEGER DEFAULT 0, text TEXT, expired_at DATETIME, "
                   "expired_count INTEGER DEFAULT 0, used_count INTEGER DEFAULT 0, created_at "
                   "DATETIME, file_hash TEXT, is_chunked NUMERIC DEFAULT FALSE, upload_id TEXT)"}),
    [](const testing::TestParamInfo<LegacyCase>& info) { return std::string(info.param.name); });

TEST_F(SchemaTest, RebuildKeepsOtherColumnsIndexesAndTheIdCounter) {
  // The default 'none', where the definition has no default, forces the rebuild. The definition
  // knows neither `note` nor its index. Inserting and deleting id 9 leaves the counter at 9 while
  // the highest remaining id is 2.
  Run(
      {"CREATE TABLE `keyvalue` (`id` integer PRIMARY KEY AUTOINCREMENT,`key` text NOT "
       "NULL,`value` text DEFAULT 'none',`created_at` datetime,`note` text NOT NULL DEFAULT 'n')",
       "CREATE INDEX `idx_keyvalue_note` ON `keyvalue`(`note`)",
       "INSERT INTO keyvalue (id, key, note) VALUES (1, 'a', 'first'), (2, 'b', 'second'), "
       "(9, 'c', 'gone')",
       "DELETE FROM keyvalue WHERE id = 9"});

  Migrate();

  EXPECT_EQ(TableSql("keyvalue"),
            S(kKeyValueSql).insert(kKeyValueSql.size() - 1, ",`note` TEXT NOT NULL DEFAULT 'n'"));
  // 'none' was written into the rows when they were inserted, so losing the default does not
  // change them.
  EXPECT_THAT(Rows("SELECT id, key, value, note FROM keyvalue"),
              ElementsAre("1|a|none|first", "2|b|none|second"));
  // Dropping the old table takes its indexes along: idx_keyvalue_note is re-created from its saved
  // SQL, and idx_keyvalue_key comes from the definition.
  EXPECT_THAT(Rows("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'keyvalue'"),
              UnorderedElementsAre("idx_keyvalue_note", "idx_keyvalue_key"));
  Run({"INSERT INTO keyvalue (key) VALUES ('d')"});
  // The copy alone would set the counter to 2 and give 3 here. RebuildTable raises it to max(2, 9)
  // = 9, so the next id is 10 and the deleted id is not handed out again.
  EXPECT_THAT(Rows("SELECT id FROM keyvalue WHERE key = 'd'"), ElementsAre("10"));
}

TEST_F(SchemaTest, StopsAtTheFirstFailingStatement) {
  // An earlier table with rows, lacking a required column that has no default: SQLite cannot
  // add it.
  Run(
      {"CREATE TABLE `uploadchunk` (`id` integer PRIMARY KEY AUTOINCREMENT,`upload_id` text NOT "
       "NULL,`chunk_index` integer NOT NULL)",
       "INSERT INTO uploadchunk (upload_id, chunk_index) VALUES ('u', -1)"});

  // In uploadchunk the three existing columns match, so the first change tried is ADD COLUMN for
  // chunk_hash, and that statement fails.
  const Result<void> done = MigrateSchema(db());

  ASSERT_FALSE(done.has_value());
  EXPECT_THAT(done.error().message, HasSubstr("NOT NULL"));
  // Each table has its own transaction, so filecodes, migrated earlier, stays committed.
  EXPECT_EQ(TableSql("filecodes"), kFileCodesSql);
  EXPECT_THAT(Rows("SELECT name FROM pragma_table_info('uploadchunk')"),
              ElementsAre("id", "upload_id", "chunk_index"));
  // keyvalue comes after uploadchunk and is not reached.
  EXPECT_EQ(TableSql("keyvalue"), "");
}

}  // namespace
}  // namespace stashly
