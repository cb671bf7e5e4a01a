/*
 * Runs SQL written in SQLite's spelling on a PostgreSQL session through libpq. Execute, Insert and
 * BeginWrite go through run, which revives a broken session, finds or prepares the statement,
 * sends the values as text and hands the rows to the reader. Failed statements and connections
 * leave as SqlError. The map of statement names mirrors what the server session holds, so the two
 * must be emptied together.
 */
#include "models/postgres_connection.h"

#include <charconv>
#include <cstring>
#include <memory>
#include <vector>

#include <libpq-fe.h>

#include "models/sql_dialect.h"

namespace stashly {
namespace {

// Type ids of pg_type for the text types.
constexpr Oid kTextOid = 25;
constexpr Oid kVarcharOid = 1043;
constexpr Oid kBpcharOid = 1042;
constexpr Oid kUnknownOid = 705;
// Int needs this one because a boolean's text form is t or f, which holds no digits.
constexpr Oid kBoolOid = 16;

constexpr std::string_view kUniqueViolation = "23505";

struct ClearResult {
  void operator()(PGresult* result) const { PQclear(result); }
};
using ResultPtr = std::unique_ptr<PGresult, ClearResult>;

// Returns a copy without the newline that libpq puts at the end of its messages, so the text
// outlives the result or connection that owned it. Null gives an empty string.
std::string Trimmed(const char* message) {
  std::string text = message != nullptr ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Throws the failure of `result` (or of the connection, when there is no result).
[[noreturn]] void Fail(pg_conn* conn, const PGresult* result) {
  if (result == nullptr) throw SqlError(Trimmed(PQerrorMessage(conn)));
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  const bool unique = state != nullptr && std::string_view(state) == kUniqueViolation;
  // The primary message alone, as SQLite gives its: one line, without the severity, the
  // statement's text or the context lines that the full report adds.
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  throw SqlError(Trimmed(primary != nullptr ? primary : PQresultErrorMessage(result)),
                 ErrorKind::kUnavailable, unique);
}

// A view of one row. It borrows the result, which run clears on return, so a reader must copy what
// it wants to keep.
class PostgresRow final : public Row {
 public:
  PostgresRow(const PGresult* result, int row) : result_(result), row_(row) {}

  int Size() const override { return PQnfields(result_); }
  std::string Name(int column) const override {
    const char* name = PQfname(result_, column);
    return name != nullptr ? name : "";
  }
  bool IsNull(int column) const override { return PQgetisnull(result_, row_, column) != 0; }
  bool IsText(int column) const override {
    if (IsNull(column)) return false;
    const Oid type = PQftype(result_, column);
    return type == kTextOid || type == kVarcharOid || type == kBpcharOid || type == kUnknownOid;
  }
  // As SQLite reads text as a number: its leading integer, 0 when it has none.
  int64_t Int(int column) const override {
    if (IsNull(column)) return 0;
    const char* text = PQgetvalue(result_, row_, column);
    const int length = PQgetlength(result_, row_, column);
    if (PQftype(result_, column) == kBoolOid) return text[0] == 't' ? 1 : 0;
    int64_t value = 0;
    const char* begin = text;
    // from_chars takes a minus sign but no plus. For "+12abc" it starts at the 1 and yields 12;
    // without digits, or past the 64-bit range, value stays 0.
    if (length > 0 && *begin == '+') ++begin;
    std::from_chars(begin, text + length, value);
    return value;
  }
  std::string Text(int column) const override {
    return std::string(PQgetvalue(result_, row_, column),
                       static_cast<size_t>(PQgetlength(result_, row_, column)));
  }

 private:
  const PGresult* result_;
  int row_;
};

void IgnoreNotice(void*, const char*) {}

}  // namespace

PostgresConnection::PostgresConnection(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
  if (conn_ == nullptr) throw SqlError("out of memory for a database connection");
  if (PQstatus(conn_) != CONNECTION_OK) {
    // Copied before PQfinish frees the message. The destructor does not run for a constructor that
    // throws, so the connection is closed here.
    const std::string message = Trimmed(PQerrorMessage(conn_));
    PQfinish(conn_);
    conn_ = nullptr;
    throw SqlError(message);
  }
  // "relation already exists, skipping" and the like would otherwise go to stderr.
  PQsetNoticeProcessor(conn_, IgnoreNotice, nullptr);
}

PostgresConnection::~PostgresConnection() {
  if (conn_ != nullptr) PQfinish(conn_);
}

void PostgresConnection::reconnectIfBroken() {
  if (PQstatus(conn_) == CONNECTION_OK) return;
  statements_.clear();  // prepared statements live in the session that went
  PQreset(conn_);
  if (PQstatus(conn_) != CONNECTION_OK) Fail(conn_, nullptr);
  PQsetNoticeProcessor(conn_, IgnoreNotice, nullptr);
}

// The returned reference points into the map and holds until statements_ is cleared, which is why
// run reconnects first and asks for the name afterwards.
const std::string& PostgresConnection::prepared(std::string_view sql) {
  if (const auto kept = statements_.find(sql); kept != statements_.end()) return kept->second;
  if (statements_.size() >= kMaxStatements) {
    const ResultPtr dropped(PQexec(conn_, "DEALLOCATE ALL"));
    if (PQresultStatus(dropped.get()) != PGRES_COMMAND_OK) Fail(conn_, dropped.get());
    statements_.clear();
  }
  // The counter keeps rising after a clear, so a name is not reused within the session. The entry
  // is added once PQprepare has succeeded; a rejected statement is not remembered.
  std::string name = "s" + std::to_string(next_statement_++);
  const std::string text = ToPostgresSql(sql);
  const ResultPtr done(PQprepare(conn_, name.c_str(), text.c_str(), 0, nullptr));
  if (PQresultStatus(done.get()) != PGRES_COMMAND_OK) Fail(conn_, done.get());
  return statements_.emplace(std::string(sql), std::move(name)).first->second;
}

int64_t PostgresConnection::run(std::string_view sql, std::span<const SqlValue> params,
                                RowReader read) {
  reconnectIfBroken();
  const std::string& name = prepared(sql);
  // Values as text, NUL-terminated as libpq wants them; NULL as a null pointer.
  std::vector<std::string> texts(params.size());
  std::vector<const char*> values(params.size(), nullptr);
  for (size_t i = 0; i < params.size(); ++i) {
    const SqlValue& param = params[i];
    if (const auto* n = std::get_if<int64_t>(&param)) {
      texts[i] = std::to_string(*n);
    } else if (const auto* d = std::get_if<double>(&param)) {
      char buffer[32];
      const auto end = std::to_chars(buffer, buffer + sizeof buffer, *d).ptr;
      texts[i].assign(buffer, end);
    } else if (const auto* text = std::get_if<std::string_view>(&param)) {
      texts[i].assign(*text);
    } else {
      continue;
    }
    values[i] = texts[i].c_str();
  }
  // Null lengths and formats mean text parameters, and the final 0 asks for text results, which
  // the parsing in PostgresRow relies on.
  const ResultPtr result(PQexecPrepared(conn_, name.c_str(), static_cast<int>(params.size()),
                                        values.data(), nullptr, nullptr, 0));
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) Fail(conn_, result.get());
  if (read) {
    const int rows = PQntuples(result.get());
    for (int i = 0; i < rows; ++i) read(PostgresRow(result.get(), i));
  }
  // Empty for commands such as BEGIN, which leaves count at 0; "3" after an UPDATE of three rows
  // gives 3.
  const char* changed = PQcmdTuples(result.get());
  int64_t count = 0;
  if (changed != nullptr) std::from_chars(changed, changed + std::strlen(changed), count);
  return count;
}

int64_t PostgresConnection::Execute(std::string_view sql, std::span<const SqlValue> params,
                                    RowReader read) {
  return run(sql, params, read);
}

int64_t PostgresConnection::Insert(std::string_view sql, std::span<const SqlValue> params) {
  int64_t id = 0;
  auto read = [&id](const Row& row) { id = row.Int(0); };
  // RETURNING brings the new row's key back in the same statement, so `sql` must end where that
  // clause can follow. When no row comes back, the id stays 0.
  run(std::string(sql) + " RETURNING `id`", params, read);
  return id;
}

Connection::TransactionState PostgresConnection::Transaction() {
  switch (PQtransactionStatus(conn_)) {
    case PQTRANS_INTRANS:
    case PQTRANS_ACTIVE:
      return TransactionState::kOpen;
    case PQTRANS_INERROR:
      return TransactionState::kFailed;
    // Idle, and also unknown, which libpq reports for a bad connection: a transaction open at the
    // break is gone.
    default:
      return TransactionState::kNone;
  }
}

std::string PostgresConnection::LastError() { return Trimmed(PQerrorMessage(conn_)); }

void PostgresConnection::BeginWrite() { run("BEGIN", {}, {}); }

}  // namespace stashly
