/*
 * Turns a request for a path on disk into a reply: a file, one byte range of it, a directory
 * listing, a redirect or an error. serveFile drives the work: it checks the URL path, opens the
 * disk path and lets the status of the opened descriptor decide between a file and a directory.
 * Files go through SendFile, which settles conditional headers first, then the range, then the
 * content type, and hands the open descriptor to the reply. Directories show their index.html when
 * it is a regular file, and a generated listing otherwise. The date, range, escaping and content
 * type helpers work on their arguments alone, and nothing is remembered between requests.
 */
#include "http/static_files.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "utils/decimal.h"
#include "utils/text.h"
#include "utils/unique_fd.h"

namespace stashly {
namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kTextHtml = "text/html; charset=utf-8";


// A non-negative decimal number that fills the whole text.
std::optional<int64_t> ParseCount(std::string_view text) { return ParseDecimal(text, Sign::kNone); }

// The query of the request target with its "?", or nothing.
std::string_view QuerySuffix(const Request& request) {
  const std::string_view target = request.target();
  const size_t question = target.find('?');
  return question == std::string_view::npos ? std::string_view() : target.substr(question);
}

// The location is relative, so the client resolves it against the URL it asked for. The query is
// carried over: a request for "/docs?x=1" redirected to "docs/" gets "docs/?x=1".
Reply Redirect(const Request& request, std::string location) {
  Reply reply = Reply::Empty(301);
  location += QuerySuffix(request);
  reply.SetHeader("Location", location);
  return reply;
}

// Maps an errno to an error reply. Callers also pass a chosen errno where no system call failed:
// ENOENT for a name that cannot exist, EACCES for a file that is not served. ENOTDIR counts as not
// found because it arises when a path goes through a plain file, as in "a.txt/b".
Reply OpenFailure(int error) {
  if (error == ENOENT || error == ENOTDIR)
    return Reply::Text(404, "404 page not found", kTextPlain);
  if (error == EACCES || error == EPERM) return Reply::Text(403, "403 Forbidden", kTextPlain);
  return Reply::Text(500, "500 Internal Server Error", kTextPlain);
}

// Seconds are the resolution of HTTP dates.
std::time_t ModifiedTime(const struct stat& info) { return info.st_mtim.tv_sec; }

// The answer that the conditional headers call for before the body is sent, if any.
std::optional<Reply> CheckPreconditions(const Request& request, std::time_t modified) {
  // The entity tag headers take precedence over the dates: once If-Match or If-None-Match has a
  // value, the matching date header is not consulted, even if the tag decides nothing. With a file
  // time of 1000, If-Unmodified-Since 999 gives 412 and 1000 passes; If-Modified-Since 1000 gives
  // 304 and 999 sends the body. A date that does not parse counts as absent, and so does a file
  // time of zero or less. Callers add Last-Modified to the early reply themselves.
  const std::string_view if_match = TrimBlanks(request.Header("If-Match"));
  const std::string_view if_none_match = TrimBlanks(request.Header("If-None-Match"));
  // Nothing here carries an entity tag, so only "*" (any current representation) can match.
  if (!if_match.empty()) {
    if (if_match != "*") return Reply::Empty(412);
  } else if (const auto since = ParseHttpDate(request.Header("If-Unmodified-Since"));
             since && modified > 0 && modified > *since) {
    return Reply::Empty(412);
  }
  if (!if_none_match.empty()) {
    if (if_none_match == "*") return Reply::Empty(304);
  } else if (const auto since = ParseHttpDate(request.Header("If-Modified-Since"));
             since && modified > 0 && modified <= *since) {
    return Reply::Empty(304);
  }
  return std::nullopt;
}

void SetLastModified(Reply& reply, std::time_t modified) {
  if (modified > 0) reply.SetHeader("Last-Modified", FormatHttpDate(modified));
}

// Characters of a file name that stay as they are in a link.
bool KeepInLink(unsigned char c) {
  // strchr also finds the terminating NUL of its list, so a zero byte would pass here; the caller
  // must rule it out first.
  return std::isalnum(c) || std::strchr("-._~!$()*+,;=:@", c) != nullptr;
}

// A link to an entry of the listed directory; a subdirectory's keeps its trailing "/".
std::string EscapeLink(std::string_view name) {
  // Bytes outside the kept set become "%" and two hex digits: a space, 0x20, gives "%20". Quotes,
  // "<" and "&" are outside it too, which is why the listing can put the result into an href
  // without HTML escaping.
  static constexpr char kHex[] = "0123456789ABCDEF";
  const bool directory = name.ends_with('/');
  if (directory) name.remove_suffix(1);
  std::string out;
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b != 0 && KeepInLink(b)) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
  }
  // A name such as "a:b" would otherwise read as a URL scheme.
  if (out.find(':') != std::string::npos) out = "./" + out;
  return directory ? out + "/" : out;
}

Reply ListDirectory(const Request& request, const std::filesystem::path& dir,
                    std::time_t modified) {
  // Conditions are checked before the directory is read, so a 304 or 412 costs no scan.
  if (std::optional<Reply> early = CheckPreconditions(request, modified)) {
    SetLastModified(*early, modified);
    return std::move(*early);
  }
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code keeps an entry whose type cannot be read, such as a dangling link,
    // from ending the loop through ec; it is listed without a slash.
    std::error_code type_error;
    names.push_back(it->path().filename().string() + (it->is_directory(type_error) ? "/" : ""));
  }
  // An error while opening or reading the directory discards the names gathered so far, so a
  // partial listing is never sent as a complete one.
  if (ec) return OpenFailure(ec.value());
  // Names compare by byte with their slash included, so "a.txt" comes before "a/".
  std::sort(names.begin(), names.end());
  std::string html = "<!doctype html>\n<meta charset=\"utf-8\">\n<pre>\n";
  for (const std::string& name : names) {
    html += "<a href=\"" + EscapeLink(name) + "\">" + EscapeHtml(name) + "</a>\n";
  }
  html += "</pre>\n";
  Reply reply = Reply::Text(200, std::move(html), kTextHtml);
  SetLastModified(reply, modified);
  return reply;
}

// The extension decides first; only a name without a known one costs a read of the content. pread
// leaves the descriptor's file offset where it was. A failed read is treated like an empty file,
// which comes out as plain text.
std::string ContentTypeOf(const std::filesystem::path& path, int fd) {
  if (std::optional<std::string> type = ContentTypeByExtension(path.filename().string())) {
    return std::move(*type);
  }
  std::array<char, 512> head{};
  const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
  return SniffContentType(std::string_view(head.data(), got > 0 ? static_cast<size_t>(got) : 0));
}

// Takes over the descriptor: it moves into the reply on success and is dropped on the early
// returns. `info` must describe that same descriptor, since the size and the date come from it;
// `path` serves only to find the content type.
Reply SendFile(const Request& request, const std::filesystem::path& path, UniqueFd fd,
               const struct stat& info) {
  const std::time_t modified = ModifiedTime(info);
  if (std::optional<Reply> early = CheckPreconditions(request, modified)) {
    SetLastModified(*early, modified);
    return std::move(*early);
  }
  const int64_t size = info.st_size;
  RangeRequest range;
  const std::string_view if_range = TrimBlanks(request.Header("If-Range"));
  // A range applies only to the version the client holds; dates are the only validator here.
  if (if_range.empty() || ParseHttpDate(if_range) == modified) {
    range = ParseRange(request.Header("Range"), size);
  }
  Reply reply;
  reply.SetHeader("Accept-Ranges", "bytes");
  SetLastModified(reply, modified);
  if (range.kind == RangeRequest::Kind::kUnsatisfiable) {
    reply.status = 416;
    reply.SetHeader("Content-Range", "bytes */" + std::to_string(size));
    reply.SetHeader("Content-Type", kTextPlain);
    reply.body = "416 Requested Range Not Satisfiable";
    return reply;
  }
  // This must come before the descriptor is moved into the body below, because finding the type
  // may read from it.
  reply.SetHeader("Content-Type", ContentTypeOf(path, fd.get()));
  FileBody body{.fd = std::move(fd), .offset = 0, .length = size};
  if (range.kind == RangeRequest::Kind::kPart) {
    reply.status = 206;
    reply.SetHeader("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                         std::to_string(range.last) + "/" + std::to_string(size));
    body.offset = range.first;
    // Both ends of a range are inclusive: bytes 0-99 are 100 bytes.
    body.length = range.last - range.first + 1;
  }
  reply.file = std::move(body);
  return reply;
}

// Opens `path` for reading without blocking on special files; the descriptor and its status, or
// the errno of the failure.
std::pair<UniqueFd, int> OpenForReading(const std::filesystem::path& path, struct stat& info) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return {UniqueFd(), errno};
  // Asking the descriptor rather than the path means the status belongs to the file that was
  // opened, even if the path is replaced in between. errno is copied into the result before the
  // descriptor is destroyed.
  if (::fstat(fd.get(), &info) != 0) return {UniqueFd(), errno};
  return {std::move(fd), 0};
}

}  // namespace

// Each input character is looked at once, so the "&" of an inserted entity is not escaped again.
// Both quote characters are covered, which makes the result usable inside quoted attributes as
// well as in text.
std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Looks for a whole segment equal to "..", with both slash kinds as separators: "a/../b" and
// "a\.." match, while "a..b" and "..." do not. After a trailing separator the last segment is
// empty and matches nothing.
bool ContainsDotDot(std::string_view path) {
  size_t start = 0;
  for (;;) {
    const size_t end = path.find_first_of("/\\", start);
    if (path.substr(start, end == std::string_view::npos ? end : end - start) == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

std::optional<Reply> RefuseUnsafePath(const Request& request) {
  if (ContainsDotDot(request.path())) return Reply::Text(400, "invalid URL path", kTextPlain);
  return std::nullopt;
}

// Only the URL path is checked for ".."; the caller is responsible for how `disk_path` was built
// from it.
Reply serveFile(const Request& request, const std::filesystem::path& disk_path) {
  const std::string& url_path = request.path();
  if (std::optional<Reply> refused = RefuseUnsafePath(request)) return std::move(*refused);
  // From "/docs/index.html" the client is sent to "/docs/", so the page has one address. The disk
  // is not consulted first.
  if (url_path.ends_with("/index.html")) return Redirect(request, "./");
  // open takes a C string and would stop at the NUL, opening a shorter path than the one named.
  if (disk_path.string().find('\0') != std::string::npos) return OpenFailure(ENOENT);

  struct stat info {};
  auto [fd, error] = OpenForReading(disk_path, info);
  if (error != 0) return OpenFailure(error);
  if (S_ISDIR(info.st_mode)) {
    // Relative links in a listing or index page resolve against the last slash of the URL. Without
    // the trailing slash, links under "/docs" would point beside the directory instead of into it.
    if (!url_path.ends_with('/')) {
      const size_t slash = url_path.find_last_of('/');
      return Redirect(request, url_path.substr(slash + 1) + "/");
    }
    const std::filesystem::path index = disk_path / "index.html";
    struct stat index_info {};
    auto [index_fd, index_error] = OpenForReading(index, index_info);
    // Any failure to open the index, not just a missing one, falls through to the listing.
    if (index_error == 0 && S_ISREG(index_info.st_mode)) {
      return SendFile(request, index, std::move(index_fd), index_info);
    }
    return ListDirectory(request, disk_path, ModifiedTime(info));
  }
  // Pipes, sockets and devices can be opened but have no fixed size to send, so they are answered
  // with 403.
  if (!S_ISREG(info.st_mode)) return OpenFailure(EACCES);
  return SendFile(request, disk_path, std::move(fd), info);
}

std::optional<std::string> ContentTypeByExtension(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  // Only the text from the last dot counts, in any letter case: "app.min.JS" is looked up as
  // ".js", and "a.tar.gz" as ".gz", which is not in the table.
  const size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string extension(name.substr(dot));
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [known, type] : kTypes) {
    if (extension == known) return std::string(type);
  }
  return std::nullopt;
}

std::string SniffContentType(std::string_view head) {
  // Signatures are built from C strings, so their length ends at the first NUL; one containing a
  // zero byte would need an explicit length.
  static constexpr std::pair<std::string_view, std::string_view> kSignatures[] = {
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"%PDF-", "application/pdf"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
  };
  for (const auto& [signature, type] : kSignatures) {
    if (head.starts_with(signature)) return std::string(type);
  }
  std::string_view text = head;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  // 14 is the length of "<!doctype html", the longer of the two prefixes tested.
  std::string lower(text.substr(0, 14));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.starts_with("<!doctype html") || lower.starts_with("<html")) {
    return std::string(kTextHtml);
  }
  // This tests the full head, not the trimmed text. Bytes from 0x80 up pass, so UTF-8 counts as
  // text, while a single NUL makes the content binary.
  const bool binary = std::any_of(head.begin(), head.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != '\f' && b != 0x1b;
  });
  return binary ? "application/octet-stream" : std::string(kTextPlain);
}

// Day and month names come from fixed tables because strftime would follow the process locale.
// Time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string FormatHttpDate(std::time_t time) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm parts {};
  gmtime_r(&time, &parts);
  char text[40];
  std::snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday],
                parts.tm_mday, kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour,
                parts.tm_min, parts.tm_sec);
  return text;
}

std::optional<std::time_t> ParseHttpDate(std::string_view text) {
  static constexpr const char* kFormats[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // the preferred form
      "%A, %d-%b-%y %H:%M:%S GMT",  // obsolete RFC 850 form
      "%a %b %e %H:%M:%S %Y",       // obsolete asctime form
  };
  const std::string copy(TrimBlanks(text));
  if (copy.empty()) return std::nullopt;
  for (const char* format : kFormats) {
    // A fresh struct for each attempt keeps fields filled by a failed format out of the next one.
    struct tm parts {};
    const char* end = strptime(copy.c_str(), format, &parts);
    // The whole text must be consumed, so trailing characters reject the date. timegm reads the
    // fields as UTC, where mktime would apply the local time zone.
    if (end != nullptr && *end == '\0') return timegm(&parts);
  }
  return std::nullopt;
}

// A default result means the whole content is to be sent, as for an empty header. Any malformed
// part makes the entire header unsatisfiable, even if other parts are fine. For a size of 1000,
// "bytes=900-2000" gives 900 to 999 and "bytes=-200" gives 800 to 999.
RangeRequest ParseRange(std::string_view header, int64_t size) {
  constexpr RangeRequest kUnsatisfiable{.kind = RangeRequest::Kind::kUnsatisfiable};
  header = TrimBlanks(header);
  if (header.empty()) return {};
  if (!header.starts_with("bytes=")) return kUnsatisfiable;
  header.remove_prefix(6);
  std::vector<RangeRequest> satisfiable;
  for (;;) {
    const size_t comma = header.find(',');
    const std::string_view spec = TrimBlanks(header.substr(0, comma));
    const size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return kUnsatisfiable;
    const std::string_view first_text = TrimBlanks(spec.substr(0, dash));
    const std::string_view last_text = TrimBlanks(spec.substr(dash + 1));
    if (first_text.empty()) {  // the final N bytes
      const std::optional<int64_t> suffix = ParseCount(last_text);
      if (!suffix) return kUnsatisfiable;
      // "-0", or any suffix of an empty file, is well formed but selects no byte, so it adds
      // nothing. A suffix longer than the file is cut to its size and starts at 0.
      if (*suffix > 0 && size > 0) {
        satisfiable.push_back(
            {RangeRequest::Kind::kPart, size - std::min(*suffix, size), size - 1});
      }
    } else {
      const std::optional<int64_t> first = ParseCount(first_text);
      const std::optional<int64_t> last =
          last_text.empty() ? std::optional<int64_t>(size - 1) : ParseCount(last_text);
      // The order check applies only to a written end. For "1500-" with a size of 1000 the implied
      // end is 999, below the start; that is no syntax error, and the range is dropped by the next
      // test.
      if (!first || !last || (!last_text.empty() && *last < *first)) return kUnsatisfiable;
      if (*first < size) {
        satisfiable.push_back({RangeRequest::Kind::kPart, *first, std::min(*last, size - 1)});
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (satisfiable.empty()) return kUnsatisfiable;
  // Several usable ranges are answered with the whole file instead of a multipart reply. Ranges
  // past the end were not collected, so "0-1,5000-" on 1000 bytes still yields the single part 0
  // to 1.
  if (satisfiable.size() > 1) return {};
  return satisfiable.front();
}

}  // namespace stashly
