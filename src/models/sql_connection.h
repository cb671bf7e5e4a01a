#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "utils/result.h"

namespace stashly {

// The engines a Connection can speak to.
enum class SqlDialect { kSqlite, kPostgres };

// A value bound to a statement's "?" parameter, in order. Text is borrowed: it must outlive the
// statement's run.
using SqlValue = std::variant<std::nullptr_t, int64_t, double, std::string_view>;

// A failed statement (or a row that cannot be read), as the connections and the row readers
// throw it; the statement helpers turn it into an Error of the same kind and message.
class SqlError : public std::runtime_error {
 public:
  explicit SqlError(const std::string& message, ErrorKind kind = ErrorKind::kUnavailable,
                    bool unique_violation = false)
      : std::runtime_error(message), kind_(kind), unique_violation_(unique_violation) {}

  ErrorKind kind() const { return kind_; }
  // Whether a unique index refused the row.
  bool unique_violation() const { return unique_violation_; }

 private:
  ErrorKind kind_;
  bool unique_violation_;
};

// The current row of a result, as a row reader sees it; valid only while it is read. Columns
// count from 0.
class Row {
 public:
  virtual int Size() const = 0;
  virtual std::string Name(int column) const = 0;
  virtual bool IsNull(int column) const = 0;
  // Stored as text (rather than as a number or NULL).
  virtual bool IsText(int column) const = 0;
  // The column as an integer; NULL reads as 0.
  virtual int64_t Int(int column) const = 0;
  // The column as text; NULL reads as "".
  virtual std::string Text(int column) const = 0;

 protected:
  ~Row() = default;
};

// A borrowed callable `void(const Row&)`, called for every row of a result.
class RowReader {
 public:
  RowReader() = default;
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, RowReader>)
      RowReader(F& f)  // NOLINT: implicit, as a function reference is
      : object_(&f), call_([](void* object, const Row& row) { (*static_cast<F*>(object))(row); }) {}

  explicit operator bool() const { return call_ != nullptr; }
  void operator()(const Row& row) const { call_(object_, row); }

 private:
  void* object_ = nullptr;
  void (*call_)(void*, const Row&) = nullptr;
};

// One connection to the database, used by one thread at a time. Statements are written as
// SQLite spells them ("?" parameters, `quoted` names); a connection to another engine translates
// them. Connections keep what they prepared for their lifetime, so a statement run again is not
// parsed again.
class Connection {
 public:
  virtual ~Connection() = default;

  virtual SqlDialect Dialect() const = 0;

  // Runs `sql` with `params`, calling `read` (when set) on every row. Answers the number of rows
  // the statement changed (for one that returns none). Throws SqlError when it fails.
  virtual int64_t Execute(std::string_view sql, std::span<const SqlValue> params,
                          RowReader read) = 0;

  // Runs an INSERT into a table whose row key is `id` and answers the new row's id. Throws
  // SqlError when it fails.
  virtual int64_t Insert(std::string_view sql, std::span<const SqlValue> params) = 0;

  enum class TransactionState {
    kNone,    // no transaction is open
    kOpen,    // a transaction is open and takes statements
    kFailed,  // a statement failed inside it: it takes none until rolled back (to a savepoint)
  };
  virtual TransactionState Transaction() = 0;

  // The message of the connection's last failure.
  virtual std::string LastError() = 0;

  // Opens a write transaction: on SQLite one that takes the write lock at once; on PostgreSQL
  // a REPEATABLE READ one.
  virtual void BeginWrite() = 0;

  // Whether a statement since the last BeginWrite failed because a concurrent transaction won
  // (a serialization failure or a deadlock): the transaction is lost, and the same write may
  // pass when run again.
  virtual bool LostToAnotherWrite() const { return false; }
};

}  // namespace stashly
