#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/reply.h"
#include "http/request.h"

namespace stashly {

class AppSettings;

// Serves the front-end: the selected theme's page at / with the site texts filled in, its assets,
// the public settings and robots.txt. The theme (`themesSelect`) and the texts are read from the
// settings on every request, so a change shows at the next one. Files come from the unpacked
// theme directory and, when missing there, from the bundle carried in the program. Keeps no
// state of its own: thread-safe.
class IndexHandler {
 public:
  explicit IndexHandler(const AppSettings& settings) : settings_(settings) {}

  boost::asio::awaitable<Reply> Index(Request& request);      // GET /
  boost::asio::awaitable<Reply> GetConfig(Request& request);  // POST /
  boost::asio::awaitable<Reply> Robots(Request& request);     // GET /robots.txt
  boost::asio::awaitable<Reply> GetAsset(Request& request);   // GET /assets/*filepath

 private:
  // The theme's index.html from the bundle carried in the program, or nullopt.
  std::optional<std::string> readEmbeddedIndex(std::string_view theme) const;
  // The page with the placeholders filled, each escaped for where it lands (the site name in
  // <title>, description and keywords in <meta> attributes, opacity and background in the style
  // attribute), and its asset references made relative.
  std::string fillPage(std::string page) const;

  const AppSettings& settings_;
};

// The name of a theme inside the bundle: `themesSelect` without one leading "themes/".
std::string_view EmbeddedThemeName(std::string_view themes_select);

// The Content-Type of a bundled asset by the extension of its path (the text from the last "."
// when no "/" or "\" follows it), compared case-sensitively; "application/octet-stream" for any
// other extension or none.
std::string_view EmbeddedContentType(std::string_view path);

// `text` for a CSS value (such as inside url('...')) in a quoted style attribute: every ASCII
// character other than letters, digits and -_./:?=%#~,+@!& becomes a CSS escape ("\27 "), so no
// text can end the string, the declaration or the rule; then the result is escaped for the
// attribute. CSS reads the value back exactly as written.
std::string EscapeCssInAttribute(std::string_view text);

}  // namespace stashly
