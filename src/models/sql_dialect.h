#pragma once

#include <string>
#include <string_view>

namespace stashly {

// A statement as SQLite spells it, in PostgreSQL's spelling: `quoted` names in double quotes,
// "?" parameters numbered ($1, $2 ...), "BEGIN IMMEDIATE" as "BEGIN", and "LIKE ?" as
// "ILIKE $n ESCAPE ''" (SQLite's LIKE ignores the case of ASCII letters and knows no escape
// character by default; PostgreSQL's LIKE does neither). Text inside '...' literals, "..."
// names, $tag$...$tag$ bodies and -- comments is left as it is.
std::string ToPostgresSql(std::string_view sql);

// Whether `target` names a PostgreSQL database ("postgresql://..." or "postgres://...") rather
// than an SQLite file.
bool IsPostgresUrl(std::string_view target);

}  // namespace stashly
