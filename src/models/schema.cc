#include "models/schema.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/file_codes.h"
#include "models/key_value.h"
#include "models/schema_postgres.h"
#include "models/upload_chunk.h"

namespace stashly {
namespace {

struct TableDef {
  std::string_view name;
  std::span<const ColumnDef> columns;
  std::span<const IndexDef> indexes;
};

template <class T>
TableDef DefinitionOf() {
  return TableDef{T::TableName(), T::kColumns, T::kIndexes};
}

// A column as the database describes it (pragma table_info).
struct ExistingColumn {
  std::string name;
  std::string type;
  bool not_null = false;
  std::optional<std::string> default_sql;
  bool primary_key = false;
};

std::string Quoted(std::string_view name) { return "`" + std::string(name) + "`"; }

std::string ColumnSql(const ColumnDef& c) {
  std::string sql = Quoted(c.name) + " " + std::string(c.type);
  if (c.primary_key) sql += " PRIMARY KEY AUTOINCREMENT";
  if (c.not_null) sql += " NOT NULL";
  if (!c.default_sql.empty()) sql += " DEFAULT " + std::string(c.default_sql);
  return sql;
}

// A column that the definition lacks, carried through a rebuild as it was declared.
std::string ColumnSql(const ExistingColumn& c) {
  std::string sql = Quoted(c.name);
  if (!c.type.empty()) sql += " " + c.type;
  if (c.not_null) sql += " NOT NULL";
  if (c.default_sql) sql += " DEFAULT " + *c.default_sql;
  return sql;
}

std::string CreateTableSql(std::string_view name, std::span<const ColumnDef> columns,
                           std::span<const ExistingColumn> extra) {
  std::string sql = "CREATE TABLE " + Quoted(name) + " (";
  bool first = true;
  auto add = [&](const std::string& column) {
    if (!first) sql += ",";
    sql += column;
    first = false;
  };
  for (const ColumnDef& c : columns) add(ColumnSql(c));
  for (const ExistingColumn& c : extra) add(ColumnSql(c));
  return sql + ")";
}

std::string IndexName(std::string_view table, const IndexDef& index) {
  return "idx_" + std::string(table) + "_" + std::string(index.column);
}

std::string CreateIndexSql(std::string_view table, const IndexDef& index) {
  return std::string("CREATE ") + (index.unique ? "UNIQUE " : "") + "INDEX " +
         Quoted(IndexName(table, index)) + " ON " + Quoted(table) + "(" + Quoted(index.column) +
         (index.also.empty() ? "" : "," + Quoted(index.also)) + ")";
}

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A default value in a form where equal values compare equal: '' and "" are the same text, and
// keywords and numbers ignore case. An empty text (no default) and NULL are the same.
std::string CanonicalDefault(std::string_view v) {
  if (v.empty() || Lower(v) == "null") return "";
  if (v.size() >= 2 && (v.front() == '\'' || v.front() == '"') && v.back() == v.front()) {
    std::string text;
    const std::string_view inner = v.substr(1, v.size() - 2);
    for (size_t i = 0; i < inner.size(); ++i) {
      text += inner[i];
      if (inner[i] == v.front() && i + 1 < inner.size() && inner[i + 1] == v.front()) ++i;
    }
    return "text:" + text;
  }
  return "sql:" + Lower(v);
}

bool Matches(const ExistingColumn& have, const ColumnDef& want) {
  if (Lower(have.type) != Lower(want.type) || have.primary_key != want.primary_key) return false;
  if (want.primary_key) return true;  // the key's NOT NULL and default are implied
  return have.not_null == want.not_null &&
         CanonicalDefault(have.default_sql.value_or("")) == CanonicalDefault(want.default_sql);
}

Result<int64_t> CountObjects(Connection& conn, std::string_view type, std::string_view name) {
  return QueryInt(conn, "SELECT count(*) FROM sqlite_master WHERE type = ? AND name = ?", type,
                  name);
}

Result<std::vector<ExistingColumn>> ReadColumns(Connection& conn, std::string_view table) {
  return QueryAll(
      conn, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)",
      [](const Row& row) {
        ExistingColumn c;
        c.name = row.Text(0);
        c.type = row.Text(1);
        c.not_null = row.Int(2) != 0;
        if (!row.IsNull(3)) c.default_sql = row.Text(3);
        c.primary_key = row.Int(4) != 0;
        return c;
      },
      table);
}

const ExistingColumn* FindColumn(std::span<const ExistingColumn> columns, std::string_view name) {
  for (const ExistingColumn& c : columns) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Recreates `def.name` from the definition's columns followed by the columns that only the old
// table has, copies every row, and restores the old table's indexes and its AUTOINCREMENT
// counter. The old table is renamed out of the way first, so the new one is created under its
// own name and reads exactly like a freshly created table. Runs inside the caller's transaction.
Result<void> RebuildTable(Connection& conn, const TableDef& def,
                          std::span<const ExistingColumn> existing) {
  std::vector<ExistingColumn> extra;
  for (const ExistingColumn& c : existing) {
    const bool defined = std::any_of(def.columns.begin(), def.columns.end(),
                                     [&](const ColumnDef& d) { return d.name == c.name; });
    if (!defined) extra.push_back(c);
  }

  std::string targets;
  std::string sources;
  auto copy = [&](std::string_view name, const std::string& source) {
    if (!targets.empty()) {
      targets += ",";
      sources += ",";
    }
    targets += Quoted(name);
    sources += source;
  };
  for (const ColumnDef& c : def.columns) {
    const ExistingColumn* have = FindColumn(existing, c.name);
    if (have == nullptr) continue;
    // A column that becomes NOT NULL takes its default where the old row had no value.
    const bool fill = c.not_null && !have->not_null && !c.default_sql.empty();
    copy(c.name, fill ? "coalesce(" + Quoted(c.name) + "," + std::string(c.default_sql) + ")"
                      : Quoted(c.name));
  }
  for (const ExistingColumn& c : extra) copy(c.name, Quoted(c.name));

  const Result<std::vector<std::string>> indexes = QueryAll(
      conn,
      "SELECT sql FROM sqlite_master WHERE type = 'index' AND tbl_name = ? AND sql IS NOT NULL",
      [](const Row& row) { return row.Text(0); }, def.name);
  if (!indexes) return indexes.error();
  const Result<int64_t> counters = CountObjects(conn, "table", "sqlite_sequence");
  if (!counters) return counters.error();
  int64_t sequence = 0;
  if (*counters > 0) {
    const Result<int64_t> seq = QueryInt(
        conn, "SELECT coalesce(max(seq), 0) FROM sqlite_sequence WHERE name = ?", def.name);
    if (!seq) return seq.error();
    sequence = *seq;
  }

  const std::string old_name = std::string(def.name) + "__old";
  std::vector<std::string> steps = {
      "ALTER TABLE " + Quoted(def.name) + " RENAME TO " + Quoted(old_name),
      CreateTableSql(def.name, def.columns, extra),
  };
  if (!targets.empty()) {
    steps.push_back("INSERT INTO " + Quoted(def.name) + " (" + targets + ") SELECT " + sources +
                    " FROM " + Quoted(old_name));
  }
  steps.push_back("DROP TABLE " + Quoted(old_name));  // takes the old indexes with it
  for (const std::string& step : steps) {
    if (auto r = Exec(conn, step); !r) return r.error();
  }
  if (sequence > 0) {
    const Result<int64_t> raised = Exec(
        conn, "UPDATE sqlite_sequence SET seq = max(seq, ?) WHERE name = ?", sequence, def.name);
    if (!raised) return raised.error();
    if (*raised == 0) {
      const Result<int64_t> added =
          Exec(conn, "INSERT INTO sqlite_sequence (name, seq) VALUES (?, ?)", def.name, sequence);
      if (!added) return added.error();
    }
  }
  for (const std::string& index : *indexes) {
    if (auto r = Exec(conn, index); !r) return r.error();
  }
  return {};
}

// Adds missing columns in definition order; rebuilds the table at the first column that differs
// (the rebuilt table then has every column of the definition).
Result<void> UpdateColumns(Connection& conn, const TableDef& def) {
  Result<std::vector<ExistingColumn>> existing = ReadColumns(conn, def.name);
  if (!existing) return existing.error();
  for (const ColumnDef& c : def.columns) {
    const ExistingColumn* have = FindColumn(*existing, c.name);
    if (have == nullptr && !c.primary_key) {
      const std::string add = "ALTER TABLE " + Quoted(def.name) + " ADD COLUMN " + ColumnSql(c);
      if (auto r = Exec(conn, add); !r) return r.error();
      continue;
    }
    // A missing row key cannot be added by ALTER TABLE.
    if (have == nullptr || !Matches(*have, c)) {
      Result<std::vector<ExistingColumn>> now = ReadColumns(conn, def.name);
      if (!now) return now.error();
      return RebuildTable(conn, def, *now);
    }
  }
  return {};
}

Result<void> MigrateTable(Connection& conn, const TableDef& def) {
  const Result<int64_t> tables = CountObjects(conn, "table", def.name);
  if (!tables) return tables.error();
  if (*tables == 0) {
    if (auto r = Exec(conn, CreateTableSql(def.name, def.columns, {})); !r) return r.error();
  } else if (Result<void> r = UpdateColumns(conn, def); !r) {
    return r;
  }
  for (const IndexDef& index : def.indexes) {
    const Result<int64_t> found = CountObjects(conn, "index", IndexName(def.name, index));
    if (!found) return found.error();
    if (*found > 0) continue;
    if (auto r = Exec(conn, CreateIndexSql(def.name, index)); !r) return r.error();
  }
  return {};
}

}  // namespace

Result<void> MigrateSchema(Database& db) {
  if (db.dialect() == SqlDialect::kPostgres) return MigratePostgresSchema(db);
  for (const TableDef& def :
       {DefinitionOf<FileCodes>(), DefinitionOf<UploadChunk>(), DefinitionOf<KeyValue>()}) {
    Result<void> done = db.Write([&](Connection& conn) { return MigrateTable(conn, def); });
    if (!done) return done;
  }
  return {};
}

}  // namespace stashly
