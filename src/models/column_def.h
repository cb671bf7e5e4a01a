#pragma once

#include <string_view>

namespace stashly {

// One column of a record's table, in the form the schema is created from. A record lists its
// columns in field order, the row key first; the same list drives the mapping of rows.
struct ColumnDef {
  std::string_view name{};
  std::string_view type{};  // declared type: integer, text, datetime or numeric
  bool not_null = false;
  std::string_view default_sql{};  // the DEFAULT value as written in SQL ("\"\"", "0", "false");
                                   // empty when the column has none
  bool primary_key = false;        // the row key: integer PRIMARY KEY AUTOINCREMENT
};

// An index on one column, named "idx_<table>_<column>". `also`, when set, is a second column
// kept in the index so that a search by the first can be answered from the index alone.
struct IndexDef {
  std::string_view column{};
  bool unique = false;
  std::string_view also{};
};

}  // namespace stashly
