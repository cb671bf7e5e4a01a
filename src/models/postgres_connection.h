#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "models/sql_connection.h"
#include "utils/text.h"

struct pg_conn;

namespace stashly {

// A connection to a PostgreSQL server through libpq. Statements arrive as SQLite spells them and
// are translated (ToPostgresSql) and prepared once each; values travel as text and the server
// infers their types from where they stand. Text columns are read as they are, numbers and
// booleans from their text form. A connection that broke is re-established before the next
// statement (a transaction open at the break is lost, and its statement fails).
class PostgresConnection final : public Connection {
 public:
  // `url` is a libpq connection URI ("postgresql://user@host:port/database?..."). Throws
  // SqlError when the server cannot be reached.
  explicit PostgresConnection(const std::string& url);
  ~PostgresConnection() override;
  PostgresConnection(const PostgresConnection&) = delete;
  PostgresConnection& operator=(const PostgresConnection&) = delete;

  SqlDialect Dialect() const override { return SqlDialect::kPostgres; }
  int64_t Execute(std::string_view sql, std::span<const SqlValue> params, RowReader read) override;
  int64_t Insert(std::string_view sql, std::span<const SqlValue> params) override;
  TransactionState Transaction() override;
  std::string LastError() override;
  void BeginWrite() override;
  bool LostToAnotherWrite() const override { return lost_to_another_; }

  // The most statements kept; past it, the kept ones are dropped and kept anew.
  static constexpr size_t kMaxStatements = 256;

 private:
  // The name of the prepared statement of `sql` (SQLite's spelling), prepared on first use.
  const std::string& prepared(std::string_view sql);
  int64_t run(std::string_view sql, std::span<const SqlValue> params, RowReader read);
  void reconnectIfBroken();

  pg_conn* conn_ = nullptr;
  int next_statement_ = 0;
  bool lost_to_another_ = false;  // since the last BeginWrite
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> statements_;
};

}  // namespace stashly
