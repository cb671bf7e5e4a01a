#include "models/sql_dialect.h"

#include <cctype>

namespace stashly {
namespace {

bool StartsWithWord(std::string_view text, size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
  }
  const size_t end = at + word.size();
  const bool starts = at == 0 || !(std::isalnum(static_cast<unsigned char>(text[at - 1])) ||
                                   text[at - 1] == '_');
  const bool ends = end == text.size() ||
                    !(std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_');
  return starts && ends;
}

}  // namespace

std::string ToPostgresSql(std::string_view sql) {
  if (StartsWithWord(sql, 0, "BEGIN")) return "BEGIN";
  std::string out;
  out.reserve(sql.size() + 16);
  int parameter = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {  // copied through to the closing quote ('' and "" stay inside)
      const size_t end = sql.find(c, i + 1);
      const size_t stop = end == std::string_view::npos ? sql.size() : end + 1;
      out.append(sql.substr(i, stop - i));
      i = stop - 1;
    } else if (c == '`') {
      out += '"';
    } else if (c == '?') {
      out += '$';
      out += std::to_string(++parameter);
    } else if (StartsWithWord(sql, i, "LIKE")) {
      // "LIKE ?" only: a pattern given in the text itself is the statement's own.
      size_t next = i + 4;
      while (next < sql.size() && sql[next] == ' ') ++next;
      if (next < sql.size() && sql[next] == '?') {
        out += "ILIKE $" + std::to_string(++parameter) + " ESCAPE ''";
        i = next;
      } else {
        out += "LIKE";
        i += 3;
      }
    } else {
      out += c;
    }
  }
  return out;
}

bool IsPostgresUrl(std::string_view target) {
  return target.starts_with("postgresql://") || target.starts_with("postgres://");
}

}  // namespace stashly
