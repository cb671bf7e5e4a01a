/*
 * Checks the helpers behind the page and asset answers: content types, theme names and the two
 * kinds of escaping. Each test walks a table of inputs and expected results, and SCOPED_TRACE puts
 * the input into the failure message so that a bad row can be found. The helpers are called
 * directly with plain strings, so no settings, theme files or server are set up.
 */
#include "handlers/index_handler.h"

#include <gtest/gtest.h>

#include "http/static_files.h"

namespace stashly {
namespace {

TEST(IndexHandlerTest, EmbeddedContentTypeByExtension) {
  // Only the text from the last dot counts: "a.tar.js.bak" is looked up as ".bak", and "a." as a
  // lone ".", neither of which is in the table.
  const std::pair<const char*, const char*> cases[] = {
      {"2024/assets/index-14Tp7zPK.js", "application/javascript"},
      {"2024/assets/index.css", "text/css"},
      {"2024/assets/logo.png", "image/png"},
      {"2024/assets/icon.svg", "image/svg+xml"},
      {"2023/assets/KaTeX_Main.ttf", "font/ttf"},
      {"a.gif", "image/gif"},
      {"a.jpg", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.html", "text/html"},
      {"a.woff", "font/woff"},
      {"a.woff2", "font/woff2"},
      {"2024/assets/LOGO.PNG", "application/octet-stream"},  // compared case-sensitively
      {"a.json", "application/octet-stream"},
      {"a.tar.js.bak", "application/octet-stream"},
      {"2024/assets/README", "application/octet-stream"},
      {"dir.js/file", "application/octet-stream"},  // the dot belongs to a directory
      {"dir.js\\file", "application/octet-stream"},
      {"a.", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) {
    SCOPED_TRACE(path);
    // One side is a string_view, so the texts are compared and not the pointers.
    EXPECT_EQ(EmbeddedContentType(path), type);
  }
}

TEST(IndexHandlerTest, EmbeddedThemeNameDropsOneThemesPrefix) {
  // "themes/themes/2024" shows that the prefix is removed once, not repeatedly; "themes" lacks the
  // slash and so stays whole.
  const std::pair<const char*, const char*> cases[] = {
      {"themes/2024", "2024"},
      {"themes/2023", "2023"},
      {"2024", "2024"},
      {"themes/themes/2024", "themes/2024"},
      {"./themes/2024", "./themes/2024"},
      {"Themes/2024", "Themes/2024"},
      {"themes", "themes"},
  };
  for (const auto& [select, name] : cases) {
    SCOPED_TRACE(select);
    EXPECT_EQ(EmbeddedThemeName(select), name);
  }
}

TEST(IndexHandlerTest, EscapeHtmlLeavesNothingThatEndsTextOrAnAttribute) {
  // Both quote characters are covered, so the result also holds inside an attribute quoted either
  // way.
  const std::pair<const char*, const char*> cases[] = {
      {"请自己起一个网站名", "请自己起一个网站名"},
      {"A&B <x> \"q\"", "A&amp;B &lt;x&gt; &quot;q&quot;"},
      {"it's", "it&#39;s"},
      {"</title><script>alert(1)</script>", "&lt;/title&gt;&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"&amp;", "&amp;amp;"},  // shown as typed, not as the character it names
      {"", ""},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(EscapeHtml(text), want);
  }
}

TEST(IndexHandlerTest, EscapeCssInAttributeKeepsAValueInsideItsString) {
  // In the "x')" row the quote, bracket, semicolon and spaces turn into \27, \29, \3b and \20,
  // each with its closing space, while letters, ":" and "-" stay. The URL row shows the second
  // stage: "&" passes the CSS step and then becomes "&amp;".
  const std::pair<const char*, const char*> cases[] = {
      {"0.9", "0.9"},
      {"https://example.com/bg.png?a=1&b=2#x", "https://example.com/bg.png?a=1&amp;b=2#x"},
      {"/assets/背景.png", "/assets/背景.png"},
      {"x'); color: red; --a: ('",
       "x\\27 \\29 \\3b \\20 color:\\20 red\\3b \\20 --a:\\20 \\28 \\27 "},
      {"\"><script>", "\\22 \\3e \\3c script\\3e "},
      {"a\\b\n", "a\\5c b\\a "},
      {"", ""},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(EscapeCssInAttribute(text), want);
  }
}

}  // namespace
}  // namespace stashly
