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
  const bool starts =
      at == 0 || !(std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_');
  const bool ends = end == text.size() ||
                    !(std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_');
  return starts && ends;
}

// Where the dollar-quoted body or the comment that starts at `at` ends (one past it).
size_t UnchangedUntil(std::string_view sql, size_t at) {
  if (sql[at] == '-') {
    const size_t end = sql.find('\n', at);
    return end == std::string_view::npos ? sql.size() : end + 1;
  }
  const size_t tag_end = sql.find('$', at + 1);
  if (tag_end == std::string_view::npos) return at + 1;
  const std::string_view tag = sql.substr(at, tag_end - at + 1);
  for (const char t : tag.substr(1, tag.size() - 2)) {
    if (!(std::isalnum(static_cast<unsigned char>(t)) || t == '_')) return at + 1;
  }
  const size_t close = sql.find(tag, tag_end + 1);
  return close == std::string_view::npos ? sql.size() : close + tag.size();
}

}  // namespace

std::string ToPostgresSql(std::string_view sql) {
  // SQLite's kinds of transaction; PostgreSQL's BEGIN ... ISOLATION LEVEL stays as it is.
  for (const std::string_view kind : {"BEGIN IMMEDIATE", "BEGIN DEFERRED", "BEGIN EXCLUSIVE"}) {
    if (sql.size() == kind.size() && StartsWithWord(sql, 0, kind)) return "BEGIN";
  }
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
    } else if (c == '$' || (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-')) {
      // A dollar-quoted body ($tag$ ... $tag$) or a comment: copied as it is.
      const size_t stop = UnchangedUntil(sql, i);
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
