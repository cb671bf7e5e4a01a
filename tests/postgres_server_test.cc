/*
 * Checks the test server itself through real pqxx connections: that it is the expected version and
 * encoding, that its databases are separate, and that destroying it leaves neither a process nor a
 * folder. The first two tests use the shared server, while the last starts one of its own to
 * destroy.
 */
#include "postgres_server.h"

#include <string>

#include <gtest/gtest.h>
#include <pqxx/pqxx>

namespace stashly::testing {
namespace {

using PostgresServerTest = PostgresDatabaseTest;

TEST_F(PostgresServerTest, StoresAndReadsARowThroughPqxx) {
  pqxx::connection connection{url_};
  pqxx::work work{connection};
  // The number is the major version times 10000 plus the minor, so 150004 gives 15.
  EXPECT_EQ(work.exec1("SHOW server_version_num")[0].as<int>() / 10000, 15);
  EXPECT_EQ(work.exec1("SHOW server_encoding")[0].as<std::string>(), "UTF8");
  work.exec0("CREATE TABLE shares (code TEXT PRIMARY KEY, size BIGINT NOT NULL)");
  // The code has characters outside ASCII and the size is beyond 32 bits, so a wrong encoding or a
  // narrowed integer would show on reading back.
  work.exec_params0("INSERT INTO shares (code, size) VALUES ($1, $2)", "取件码-42", 5'000'000'000);
  work.commit();

  // Possible on the same connection because the commit has ended the first transaction.
  pqxx::work read{connection};
  const pqxx::result rows = read.exec("SELECT code, size FROM shares");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].as<std::string>(), "取件码-42");
  EXPECT_EQ(rows[0][1].as<int64_t>(), 5'000'000'000);
}

TEST_F(PostgresServerTest, EachCreatedDatabaseIsSeparate) {
  const Result<std::string> first = server_->CreateDatabase("separate_first");
  const Result<std::string> second = server_->CreateDatabase("separate_second");
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_NE(*first, *second);
  for (const std::string& url : {*first, *second}) {
    pqxx::connection connection{url};
    pqxx::work work{connection};
    // The same table name in both databases: if they were one, the second CREATE TABLE would fail.
    work.exec0("CREATE TABLE shares (code TEXT PRIMARY KEY)");
    work.commit();
  }
  {
    pqxx::connection connection{*first};
    pqxx::work work{connection};
    work.exec0("INSERT INTO shares VALUES ('only-in-first')");
    work.commit();
  }
  pqxx::connection connection{*second};
  pqxx::work work{connection};
  EXPECT_EQ(work.exec1("SELECT current_database()")[0].as<std::string>(), "separate_second");
  EXPECT_EQ(work.exec1("SELECT count(*) FROM shares")[0].as<int>(), 0);
  // A name that is taken is an error, not the old database handed out again.
  EXPECT_FALSE(server_->CreateDatabase("separate_first"));
}

TEST_F(PostgresServerTest, DestructionStopsItsServerAndRemovesItsFolder) {
  Result<std::unique_ptr<PostgresServer>> server = PostgresServer::Start();
  ASSERT_TRUE(server) << server.error().message;
  // The URL and the folder are copied now, because reset() below destroys the server they come
  // from.
  const std::string url = (*server)->Url();
  const std::filesystem::path folder = (*server)->folder();
  {
    // An open session does not hold the shutdown up.
    pqxx::connection connection{url};
    server->reset();
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
  // Nothing listens on the port any more, so connecting must fail.
  EXPECT_THROW(pqxx::connection{url}, pqxx::broken_connection);
}

}  // namespace
}  // namespace stashly::testing
