#include "handlers/index_handler.h"

#include <gtest/gtest.h>

namespace stashly {
namespace {

TEST(IndexHandlerTest, EmbeddedContentTypeByExtension) {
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
    EXPECT_EQ(EmbeddedContentType(path), type);
  }
}

TEST(IndexHandlerTest, EmbeddedThemeNameDropsOneThemesPrefix) {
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

}  // namespace
}  // namespace stashly
