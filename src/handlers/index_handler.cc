/*
 * Answers requests for the front page, its assets, the public settings and robots.txt. Theme files
 * are looked up on disk first and in the bundle second; the theme setting is used as typed for the
 * disk path but loses its leading "themes/" for the bundle. Index loads the page whole and passes
 * it through fillPage, while GetAsset chooses between a plain and a compressed copy and lets
 * MarkAsset set the caching headers.
 */
#include "handlers/index_handler.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/app_settings.h"
#include "config/setting_keys.h"
#include "http/content_coding.h"
#include "http/envelope.h"
#include "http/static_files.h"
#include "themes/embed.h"
#include "utils/unique_fd.h"

namespace stashly {
namespace {

constexpr std::string_view kPageFailed = "页面加载失败";
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// The whole content of a regular file, or nullopt.
std::optional<std::string> ReadDiskFile(const std::string& path) {
  // O_NONBLOCK keeps open() from hanging when the path names a FIFO without a writer. The type is
  // then checked on the open descriptor, so the file examined is the file read even if the path
  // changes meanwhile.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string content;
  char buffer[64 << 10];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    // A read error drops what was gathered so far, so half a file is not taken for a whole page.
    if (got < 0) return std::nullopt;
    if (got == 0) return content;
    content.append(buffer, static_cast<size_t>(got));
  }
}

// The search resumes behind the inserted text, so a replacement that itself contains `from` is not
// replaced again. `from` must not be empty: it would match at each position and the loop would not
// end.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string EscapeCssInAttribute(std::string_view text) {
  // "&" passes this stage unescaped because EscapeHtml turns it into an entity at the end.
  static constexpr std::string_view kPlain = "-_./:?=%#~,+@!&";
  std::string css;
  css.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up belong to multi-byte UTF-8 characters and must stay together. The
    // unsigned cast matters here: with a signed char they would be negative and miss the
    // comparison.
    const bool plain = byte >= 0x80 || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       (c >= '0' && c <= '9') || kPlain.find(c) != std::string_view::npos;
    if (plain) {
      css += c;
    } else if (byte == 0) {
      css += "\\fffd ";  // CSS reads a NUL as U+FFFD anyway
    } else {
      // The space ends the hex digits and is swallowed by the CSS parser. ";a" becomes "\3b a";
      // without the space, "\3ba" would read as the single character U+03BA.
      css += fmt::format("\\{:x} ", byte);
    }
  }
  // HTML escaping comes last because the browser undoes it first, before it parses the CSS. The
  // other order would CSS-escape the ";" that closes an entity.
  return EscapeHtml(css);
}

// The result points into the caller's text and is valid only as long as that text lives.
std::string_view EmbeddedThemeName(std::string_view themes_select) {
  constexpr std::string_view kPrefix = "themes/";
  if (themes_select.starts_with(kPrefix)) themes_select.remove_prefix(kPrefix.size());
  return themes_select;
}

std::string_view EmbeddedContentType(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".js", "application/javascript"},
      {".css", "text/css"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".gif", "image/gif"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".html", "text/html"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
  };
  const size_t dot = path.find_last_of('.');
  // The search for a separator starts at the dot: in "dir.js/file" the dot is at 3 and the slash
  // at 6, so ".js" belongs to the directory and the default type is returned.
  if (dot != std::string_view::npos && path.find_first_of("/\\", dot) == std::string_view::npos) {
    const std::string_view extension = path.substr(dot);
    for (const auto& [known, type] : kTypes) {
      // The whole extension must match, so ".woff2" is not mistaken for ".woff" and the table's
      // order does not matter.
      if (extension == known) return type;
    }
  }
  return "application/octet-stream";
}

std::optional<std::string> IndexHandler::readEmbeddedIndex(std::string_view theme) const {
  const Result<std::string_view> page = ReadFile(std::string(theme) + "/index.html");
  if (!page) return std::nullopt;
  // Copied out of the view because fillPage edits the text in place.
  return std::string(*page);
}

std::string IndexHandler::fillPage(std::string page) const {
  ReplaceAll(page, "{{title}}", EscapeHtml(settings_.GetString(setting::kName)));
  ReplaceAll(page, "{{description}}", EscapeHtml(settings_.GetString(setting::kDescription)));
  ReplaceAll(page, "{{keywords}}", EscapeHtml(settings_.GetString(setting::kKeywords)));
  ReplaceAll(page, "{{opacity}}", EscapeCssInAttribute(settings_.GetString(setting::kOpacity)));
  // Relative references keep the page working behind a reverse proxy's path prefix.
  ReplaceAll(page, "\"/assets/", "\"assets/");
  // Filled last, after the asset rewrite, so no other replacement searches the background value
  // and it lands exactly as escaped.
  ReplaceAll(page, "{{background}}",
             EscapeCssInAttribute(settings_.GetString(setting::kBackground)));
  return page;
}

boost::asio::awaitable<Reply> IndexHandler::Index(Request&) {
  const std::string theme = settings_.GetString(setting::kThemesSelect);
  std::optional<std::string> page = ReadDiskFile("./" + theme + "/index.html");
  // A disk page that is missing, unreadable or not a regular file leads to the bundle alike; only
  // when both sources fail does the client get the 500.
  if (!page) page = readEmbeddedIndex(EmbeddedThemeName(theme));
  if (!page) co_return Reply::Text(500, std::string(kPageFailed), kTextPlain);
  Reply reply = Reply::Text(200, fillPage(std::move(*page)), "text/html; charset=utf-8");
  // A browser may store the page but must ask again before reusing it, so changed site texts and
  // new asset names are picked up.
  reply.SetHeader("Cache-Control", "no-cache");
  co_return reply;
}

boost::asio::awaitable<Reply> IndexHandler::GetConfig(Request&) {
  boost::json::array expire_style;
  for (std::string& style : settings_.GetStringSlice(setting::kExpireStyle)) {
    expire_style.emplace_back(std::move(style));
  }
  // Settings are published one by one, so a new setting stays private until it is added here.
  // Clients match these keys exactly, mixed spelling included.
  const boost::json::object detail{
      {"name", settings_.GetString(setting::kName)},
      {"description", settings_.GetString(setting::kDescription)},
      {"explain", settings_.GetString(setting::kPageExplain)},
      {"uploadSize", settings_.GetInt(setting::kUploadSize)},
      {"expireStyle", std::move(expire_style)},
      {"enableChunk", settings_.GetInt(setting::kEnableChunk)},
      {"openUpload", settings_.GetInt(setting::kOpenUpload)},
      {"notify_title", settings_.GetString(setting::kNotifyTitle)},
      {"notify_content", settings_.GetString(setting::kNotifyContent)},
      {"show_admin_address", settings_.GetInt(setting::kShowAdminAddr)},
      {"max_save_seconds", settings_.GetInt(setting::kMaxSaveSeconds)},
  };
  co_return Success(detail);
}

boost::asio::awaitable<Reply> IndexHandler::Robots(Request&) {
  co_return Reply::Text(200, settings_.GetString(setting::kRobotsText), kTextPlain);
}

namespace {

// The build names the files it makes "<name>-<8 characters of their content's hash>.<ext>": such
// a name never changes its bytes, so browsers and caches may keep it for a year.
bool IsHashedName(std::string_view filepath) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
  const std::string_view name = filepath.substr(filepath.rfind('/') + 1);
  const size_t dot = name.rfind('.');
  // In "index-14Tp7zPK.js" the dot is at 14, so the dash must be at 5 and the hash fills 6 to 13.
  // The dash is tested at a fixed place, not searched for, because the hash may contain dashes
  // too; dot < 9 guards the subtraction against wrapping.
  if (dot == std::string_view::npos || dot < 9 || name[dot - 9] != '-') return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(dot - 8),
                     name.begin() + static_cast<std::ptrdiff_t>(dot), [](char c) {
                       return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
                     });
}

// The headers every answer with an asset's bytes carries.
void MarkAsset(Reply& reply, std::string_view filepath, std::optional<ContentCoding> coding) {
  // Other answers, such as a 404, must not get the year-long lifetime below, or caches would hold
  // on to the failure.
  if (reply.status != 200 && reply.status != 206 && reply.status != 304) return;
  // The build stores compressed copies of text files; whether one was sent depends on the request.
  reply.SetHeader("Vary", "Accept-Encoding");
  // A 304 has no body, so there is no coding to name.
  if (coding && reply.status != 304) reply.SetHeader("Content-Encoding", CodingName(*coding));
  // Tests the path as requested, not that of a compressed copy, whose extra suffix would change
  // the tail that IsHashedName inspects.
  if (IsHashedName(filepath)) {
    reply.SetHeader("Cache-Control", "public, max-age=31536000, immutable");
  }
}

}  // namespace

boost::asio::awaitable<Reply> IndexHandler::GetAsset(Request& request) {
  // Must come first, because the request's filepath is appended below to the disk and bundle paths
  // as it stands.
  if (std::optional<Reply> refused = RefuseUnsafePath(request)) co_return std::move(*refused);
  const std::string& filepath = request.Param("filepath");
  const std::string theme = settings_.GetString(setting::kThemesSelect);
  // No slash is added before filepath, so it has to bring its own: theme "themes/2024" and
  // "/index.js" give "./themes/2024/assets/index.js".
  const std::string disk_path = "./" + theme + "/assets" + filepath;
  const std::optional<ContentCoding> coding = PreferredCoding(request.Header("Accept-Encoding"));
  std::error_code ec;
  // A system call would cut the path at a NUL and look at another file, so such a path skips the
  // disk. The overload with `ec` reports a failed lookup as false instead of throwing.
  if (disk_path.find('\0') == std::string::npos && std::filesystem::exists(disk_path, ec)) {
    // A compressed copy beside the file answers for it when the client takes that coding.
    if (coding && std::filesystem::is_regular_file(disk_path, ec)) {
      const std::string copy = disk_path + std::string(CodingSuffix(*coding));
      // The type comes from the original's name, since the copy's suffix would hide it. When that
      // type is unknown, the plain file is served instead.
      const std::optional<std::string> type = ContentTypeByExtension(disk_path);
      if (type && std::filesystem::is_regular_file(copy, ec)) {
        Reply reply = serveFile(request, copy);
        reply.SetHeader("Content-Type", *type);
        MarkAsset(reply, filepath, coding);
        co_return reply;
      }
    }
    Reply reply = serveFile(request, disk_path);
    // No coding is named for the plain bytes, but Vary is still set, so a cache does not hand this
    // answer to clients that would get the compressed one.
    MarkAsset(reply, filepath, std::nullopt);
    co_return reply;
  }
  const std::string embedded_path = std::string(EmbeddedThemeName(theme)) + "/assets" + filepath;
  const Result<std::string_view> asset = ReadFile(embedded_path);
  // The plain asset decides whether the path exists; a compressed copy alone is not enough.
  if (!asset) co_return Reply::Empty(404);
  if (coding) {
    if (const Result<std::string_view> copy =
            ReadFile(embedded_path + std::string(CodingSuffix(*coding)))) {
      Reply reply = Reply::Text(200, std::string(*copy), EmbeddedContentType(embedded_path));
      MarkAsset(reply, filepath, coding);
      co_return reply;
    }
  }
  Reply reply = Reply::Text(200, std::string(*asset), EmbeddedContentType(embedded_path));
  MarkAsset(reply, filepath, std::nullopt);
  co_return reply;
}

}  // namespace stashly
