/*
 * Turns a multipart/form-data body, fed in pieces cut at arbitrary points, into a Form of fields
 * and files. Feed hands the bytes to step, which moves through preamble, boundary line, part
 * headers and body, while scan finds delimiters even when they are split between pieces. Content
 * goes to appendContent, which keeps files in memory until a limit and then moves them to a
 * temporary file; endPart adds the finished part to the form. Finish must come after the closing
 * boundary and yields the form once. Errors are sticky: fail keeps the first one and drops what
 * was collected.
 */
#include "http/multipart.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/crash_point.h"

namespace stashly {
namespace {

// The longest boundary RFC 2046 permits.
constexpr size_t kMaxBoundary = 70;
// Limits the header block of one part, and also the number of blanks accepted after a boundary.
constexpr size_t kMaxPartHeaders = 16 << 10;
// Charged against the memory budget for every part, for the bookkeeping around its content.
constexpr size_t kPartAllowance = 256;
// Small pieces of a spilled part are gathered into writes of this size; bigger ones are
// written as they come.
constexpr size_t kSpillChunk = 64 << 10;
// The write-back of a spilled file starts every this many bytes: files of a few MiB (chunks of a
// chunked upload, which are not flushed) are left to the kernel.
constexpr int64_t kWriteBackStep = 8 << 20;
// The mode of a file that MoveTo puts in place, as for any file the service stores.
constexpr auto kStoredMode =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
    std::filesystem::perms::group_read | std::filesystem::perms::others_read;

bool isSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Folds only ASCII letters, whatever the locale; bytes of UTF-8 sequences pass through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal, given only the start of `b`, would otherwise read
  // past its end.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::string errnoText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// One "; key=value" parameter of a header value, key in lower case.
struct Parameter {
  std::string key;
  std::string value;
};

// Reads a quoted string that starts at s[0] == '"' and removes it from `s`. A backslash escapes
// only `"` and `\`: some browsers send Windows paths with bare backslashes in filenames, and
// those backslashes must survive.
std::optional<std::string> takeQuoted(std::string_view& s) {
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    // For example, "a\"b" gives a"b, while the backslash in "C:\tmp" is followed by neither
    // character and is kept.
    if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) {
      out.push_back(s[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out.push_back(c);
  }
  // The closing quote is missing; `s` has not been changed.
  return std::nullopt;
}

// Splits a header value into its leading token (the media type or disposition type) and its
// parameters; nullopt when a parameter is malformed.
std::optional<std::pair<std::string_view, std::vector<Parameter>>> splitHeaderValue(
    std::string_view value) {
  const size_t semi = value.find(';');
  const std::string_view head = trim(value.substr(0, semi));
  std::vector<Parameter> parameters;
  // `rest` starts at the semicolon, so each round of the loop expects one first. With `form-data;
  // name="a"; filename=b` the head is form-data and the rounds yield name and filename.
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi);
  while (true) {
    rest = trim(rest);
    if (rest.empty()) break;
    // Only a semicolon may follow a value, so `name="a"x` is rejected here.
    if (rest.front() != ';') return std::nullopt;
    rest = trim(rest.substr(1));
    if (rest.empty()) break;
    // Empty parameters, as in `a;;b=1`, are skipped, and a trailing semicolon is accepted by the
    // check above.
    if (rest.front() == ';') continue;
    const size_t eq = rest.find_first_of("=;");
    // Stopping at either character catches a parameter without a value: in `a; b; c=1` the
    // semicolon after b comes before the equals sign.
    if (eq == std::string_view::npos || rest[eq] != '=') return std::nullopt;
    Parameter parameter;
    for (const char c : trim(rest.substr(0, eq))) parameter.key.push_back(lower(c));
    if (parameter.key.empty()) return std::nullopt;
    rest = trim(rest.substr(eq + 1));
    if (!rest.empty() && rest.front() == '"') {
      std::optional<std::string> quoted = takeQuoted(rest);
      if (!quoted) return std::nullopt;
      parameter.value = std::move(*quoted);
    } else {
      const size_t end = rest.find(';');
      parameter.value = trim(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    parameters.push_back(std::move(parameter));
  }
  // The head is a view into `value`, so it is valid only as long as the caller's text; the
  // parameters are copies.
  return std::make_pair(head, std::move(parameters));
}

// The first of several equal keys wins. `key` must be in lower case, as splitHeaderValue stores
// it, and the pointer lives as long as the vector is unchanged.
const std::string* findParameter(const std::vector<Parameter>& parameters, std::string_view key) {
  for (const Parameter& parameter : parameters) {
    if (parameter.key == key) return &parameter.value;
  }
  return nullptr;
}

// The value of an extended parameter such as filename*=UTF-8''%E6%8A%A5.pdf, when its charset
// is UTF-8 and its escapes are well formed.
std::optional<std::string> decodeExtendedValue(std::string_view value) {
  // The value has the form charset'language'text. The language is skipped, so UTF-8'en'a%20b
  // decodes to "a b".
  const size_t charset_end = value.find('\'');
  if (charset_end == std::string_view::npos) return std::nullopt;
  const size_t language_end = value.find('\'', charset_end + 1);
  if (language_end == std::string_view::npos) return std::nullopt;
  if (!equalsIgnoreCase(value.substr(0, charset_end), "utf-8")) return std::nullopt;
  const auto encoded = boost::urls::make_pct_string_view(value.substr(language_end + 1));
  if (encoded.has_error()) return std::nullopt;
  return encoded->decode();
}

// `filename` decides the kind of part: when present, even if empty, the part is a file, otherwise
// a plain field. `content_type` stays empty when the header is missing.
struct PartHeaders {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
};

Result<PartHeaders> parsePartHeaders(std::string_view block) {
  // Names are views into `block`, but values are owned strings because a folded line has to be
  // appended to the value before it.
  std::vector<std::pair<std::string_view, std::string>> headers;
  while (!block.empty()) {
    const size_t end = block.find("\r\n");
    const std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 2);
    if (!line.empty() && isSpace(line.front())) {  // a folded continuation line
      if (headers.empty()) return Error{"multipart: malformed part header"};
      headers.back().second += ' ';
      headers.back().second += trim(line);
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || trim(line.substr(0, colon)).empty()) {
      return Error{"multipart: malformed part header"};
    }
    headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  // Finds the first header of that name, ignoring case. The returned pointer refers into
  // `headers`, which must not grow from here on.
  const auto header = [&](std::string_view name) -> const std::string* {
    for (const auto& [key, value] : headers) {
      if (equalsIgnoreCase(key, name)) return &value;
    }
    return nullptr;
  };

  const std::string* disposition = header("Content-Disposition");
  if (disposition == nullptr) return Error{"multipart: part without Content-Disposition"};
  const auto split = splitHeaderValue(*disposition);
  if (!split) return Error{"multipart: malformed Content-Disposition"};
  const auto& [type, parameters] = *split;
  if (!equalsIgnoreCase(type, "form-data")) return Error{"multipart: part is not form-data"};
  const std::string* name = findParameter(parameters, "name");
  if (name == nullptr) return Error{"multipart: part without a name"};

  PartHeaders part;
  part.name = *name;
  // The extended form is preferred because it states its charset. If it cannot be decoded,
  // `filename` stays empty and the plain parameter is tried instead.
  if (const std::string* extended = findParameter(parameters, "filename*")) {
    part.filename = decodeExtendedValue(*extended);
  }
  if (!part.filename) {
    if (const std::string* filename = findParameter(parameters, "filename")) {
      part.filename = *filename;
    }
  }
  if (const std::string* content_type = header("Content-Type")) part.content_type = *content_type;
  return part;
}

// Appends to `s` without letting its capacity run past `headroom` bytes beyond what it holds
// afterwards (plain doubling could hold twice the memory budget).
void appendBounded(std::string& s, std::string_view bytes, size_t headroom) {
  const size_t needed = s.size() + bytes.size();
  if (needed > s.capacity()) {
    // Doubling keeps repeated small appends cheap, and `needed` wins when doubling is not enough.
    // With 100 bytes in a capacity of 100, 10 more and a headroom of 50, it asks for max(110,
    // min(200, 160)) = 160.
    s.reserve(std::max(needed, std::min(2 * s.capacity(), needed + headroom)));
  }
  s.append(bytes);
}

// Loops because write may accept only part of the bytes or be interrupted by a signal before
// writing anything.
Result<void> writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      // Saved at once, since building the message may itself change errno.
      const int error = errno;
      if (error == EINTR) continue;
      return Error{"multipart: cannot write file: " + errnoText(error)};
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

// Creates or truncates `path` (mode 0644 before the file-creation mask) and writes `content`.
Result<void> writeFile(const std::filesystem::path& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int error = errno;
    return Error{"multipart: cannot create " + path.string() + ": " + errnoText(error)};
  }
  Result<void> written = writeAll(fd, content);
  // close is the first operand so that it runs even after a failed write; its own error is
  // reported only if there is no earlier one to keep.
  if (::close(fd) != 0 && written) {
    const int error = errno;
    written = Error{"multipart: cannot write " + path.string() + ": " + errnoText(error)};
  }
  return written;
}

// Renames `from` to `to`, replacing `to`; across file systems, copies and then removes `from`.
Result<void> moveFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  // rename cannot cross file systems, so only this error leads to a copy; others are reported as
  // they are.
  if (ec == std::errc::cross_device_link) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    std::error_code ignored;
    // `ec` now holds the outcome of the copy: a failed copy removes the partial target and keeps
    // the source, a successful one removes the source. A failed removal does not change the
    // result.
    std::filesystem::remove(ec ? to : from, ignored);
  }
  if (ec) {
    return Error{"multipart: cannot move " + from.string() + " to " + to.string() + ": " +
                 ec.message()};
  }
  return {};
}

}  // namespace

Result<std::string> BoundaryFromContentType(std::string_view content_type) {
  const auto split = splitHeaderValue(content_type);
  if (!split || !equalsIgnoreCase(split->first, "multipart/form-data")) {
    return Error{"multipart: not a multipart/form-data Content-Type"};
  }
  const std::string* boundary = findParameter(split->second, "boundary");
  if (boundary == nullptr || boundary->empty() || boundary->size() > kMaxBoundary) {
    return Error{"multipart: missing or invalid boundary"};
  }
  for (const char c : *boundary) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would count
    // as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Error{"multipart: missing or invalid boundary"};
    }
  }
  return *boundary;
}

FormFile::FormFile(std::string name, std::string filename, std::string content_type)
    : name_(std::move(name)),
      filename_(std::move(filename)),
      content_type_(std::move(content_type)) {}

// Ownership of the temporary file moves along, so exactly one object removes it.
FormFile::FormFile(FormFile&& other) noexcept
    : name_(std::move(other.name_)),
      filename_(std::move(other.filename_)),
      content_type_(std::move(other.content_type_)),
      size_(other.size_),
      data_(std::move(other.data_)),
      path_(std::move(other.path_)),
      owns_file_(std::exchange(other.owns_file_, false)),
      sha256_(std::move(other.sha256_)) {
  // A moved-from path is left valid but unspecified, so it is emptied explicitly.
  other.path_.clear();
}

FormFile& FormFile::operator=(FormFile&& other) noexcept {
  if (this != &other) {
    // Must happen before path_ is overwritten, or the old temporary file would stay on disk with
    // no owner.
    removeOwnedFile();
    name_ = std::move(other.name_);
    filename_ = std::move(other.filename_);
    content_type_ = std::move(other.content_type_);
    size_ = other.size_;
    data_ = std::move(other.data_);
    path_ = std::move(other.path_);
    owns_file_ = std::exchange(other.owns_file_, false);
    sha256_ = std::move(other.sha256_);
    other.path_.clear();
  }
  return *this;
}

FormFile::~FormFile() { removeOwnedFile(); }

void FormFile::removeOwnedFile() {
  if (owns_file_ && !path_.empty()) {
    // Taking an error code keeps a failed removal from throwing, which the destructor and the
    // noexcept move assignment could not let out.
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  owns_file_ = false;
}

Result<std::string> FormFile::ReadAll() const {
  if (InMemory()) return data_;
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    return Error{"multipart: cannot open " + path_.string() + ": " + errnoText(error)};
  }
  std::string content;
  struct stat info {};
  // The size is only a hint that saves reallocations; the loop below reads until end of file
  // whatever fstat says.
  if (::fstat(fd, &info) == 0 && info.st_size > 0) content.reserve(info.st_size);
  char buffer[64 << 10];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      // Taken before close, which could overwrite it.
      const int error = errno;
      ::close(fd);
      return Error{"multipart: cannot read " + path_.string() + ": " + errnoText(error)};
    }
    content.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return content;
}

// State changes only after the write or move succeeded. On failure the object still holds its data
// or temporary file, so the caller can try again.
Result<void> FormFile::MoveTo(const std::filesystem::path& destination) {
  if (InMemory()) {
    if (Result<void> written = writeFile(destination, data_); !written) return written;
    data_ = std::string();
  } else {
    if (Result<void> moved = moveFile(path_, destination); !moved) return moved;
    // mkstemp made the file private; a stored file is readable like one written afresh.
    std::error_code ignored;
    // The content is already in place, so a failure to change the mode does not fail the move.
    std::filesystem::permissions(destination, kStoredMode, ignored);
  }
  // From here the destructor leaves the file alone; the stored file belongs to the caller.
  owns_file_ = false;
  path_ = destination;
  return {};
}

// Gives up ownership: the file is no longer removed with this object, so removing it becomes the
// caller's task. The path is still remembered here.
std::filesystem::path FormFile::Release() {
  owns_file_ = false;
  return path_;
}

// With several files of the same name the first in body order is returned; the others can be
// reached through `files`.
const FormFile* Form::File(std::string_view name) const {
  for (const FormFile& file : files) {
    if (file.name() == name) return &file;
  }
  return nullptr;
}

FormFile* Form::File(std::string_view name) {
  // Casting const away is sound because this overload is called on a non-const form.
  return const_cast<FormFile*>(std::as_const(*this).File(name));
}

// An unusable boundary does not throw; it puts the parser in the failed state, and Feed and Finish
// then return that error.
MultipartParser::MultipartParser(std::string_view boundary, std::filesystem::path spill_dir,
                                 int64_t memory_budget, FileDigest digest)
    : delimiter_("\r\n--" + std::string(boundary)),
      spill_dir_(std::move(spill_dir)),
      memory_budget_(memory_budget),
      digest_(digest),
      // The first boundary may open the body with no line break before it: act as if one had
      // just been seen.
      matched_(2) {
  // The scan relies on the delimiter holding no CR after its first byte.
  if (boundary.empty() || boundary.size() > kMaxBoundary ||
      boundary.find_first_of("\r\n") != std::string::npos) {
    fail(Error{"multipart: invalid boundary"});
  }
}

// Closes only the descriptor. The temporary file of an unfinished part is removed by the
// destructor of file_.
MultipartParser::~MultipartParser() { closeSpillFile(); }

Result<void> MultipartParser::Feed(std::string_view bytes) {
  // Each step consumes at least one byte, so the loop ends. Bytes after the closing boundary are
  // ignored.
  while (!bytes.empty() && state_ != State::kFailed && state_ != State::kEpilogue) {
    const Result<size_t> used = step(bytes);
    if (!used) return fail(used.error());
    bytes.remove_prefix(*used);
  }
  if (state_ == State::kFailed) return error_;
  return {};
}

Result<size_t> MultipartParser::step(std::string_view bytes) {
  bool found = false;
  switch (state_) {
    case State::kPreamble: {
      // Text before the first boundary is discarded. That also covers the line break the
      // constructor assumes, which scan emits as content if no boundary follows.
      Result<size_t> used = scan(bytes, found, [](std::string_view) { return Result<void>(); });
      if (found) enterBoundaryTail();
      return used;
    }
    case State::kBoundaryTail:
      return feedBoundaryTail(bytes);
    case State::kHeaders:
      return feedHeaders(bytes);
    case State::kBody: {
      Result<size_t> used =
          scan(bytes, found, [this](std::string_view content) { return appendContent(content); });
      // By now scan has emitted the last content before the delimiter, so the part is complete and
      // can be closed.
      if (found) {
        if (Result<void> ended = endPart(); !ended) return ended.error();
        enterBoundaryTail();
      }
      return used;
    }
    case State::kEpilogue:
    case State::kFailed:
      break;
  }
  return bytes.size();
}

void MultipartParser::enterBoundaryTail() {
  state_ = State::kBoundaryTail;
  tail_ = TailState::kStart;
  tail_spaces_ = 0;
}

Result<Form> MultipartParser::Finish() {
  if (state_ == State::kFailed) return error_;
  if (state_ == State::kPreamble) return fail(Error{"multipart: no boundary in body"});
  if (state_ != State::kEpilogue) {
    return fail(Error{"multipart: body ends before the closing boundary"});
  }
  // Moved out before the call to fail, which clears form_. Failing on purpose makes a later Feed
  // or Finish report an error instead of an empty form.
  Form form = std::move(form_);
  form_ = Form();
  fail(Error{"multipart: form already taken"});
  return form;
}

// Emits the bytes before the next delimiter and returns how many were consumed. matched_ counts
// delimiter bytes held back from earlier input. With delimiter CR LF --b, feeding "abc" CR LF
// emits "abc" and sets matched_ to 2; then "--b" completes the delimiter, whereas "xy" emits the
// held CR LF and then "xy".
template <typename EmitFn>
Result<size_t> MultipartParser::scan(std::string_view bytes, bool& found, EmitFn emit) {
  const std::string_view delimiter = delimiter_;
  size_t search_from = 0;
  if (matched_ > 0) {
    const size_t wanted = std::min(delimiter.size() - matched_, bytes.size());
    size_t same = 0;
    while (same < wanted && bytes[same] == delimiter[matched_ + same]) ++same;
    // The whole piece may fit inside the delimiter; it is then held back too, and the next call
    // goes on comparing from there.
    if (same == wanted) {
      matched_ += wanted;
      if (matched_ == delimiter.size()) {
        matched_ = 0;
        found = true;
      }
      return wanted;
    }
    // The bytes held back were content after all. The delimiter's only CR is its first byte,
    // so no delimiter starts inside them or inside the bytes that matched here.
    if (Result<void> emitted = emit(delimiter.substr(0, matched_)); !emitted) {
      return emitted.error();
    }
    matched_ = 0;
    // Only the search skips these bytes. They are content, and emit_before still sends them
    // because it starts at the beginning of `bytes`.
    search_from = same;
  }
  const char* const data = bytes.data();
  const size_t size = bytes.size();
  const auto emit_before = [&](size_t at) -> Result<void> {
    if (at == 0) return {};
    return emit(bytes.substr(0, at));
  };
  if (const void* hit =
          ::memmem(data + search_from, size - search_from, delimiter.data(), delimiter.size())) {
    const size_t at = static_cast<const char*>(hit) - data;
    if (Result<void> emitted = emit_before(at); !emitted) return emitted.error();
    found = true;
    return at + delimiter.size();
  }
  // No whole delimiter: the bytes may still end with the start of one, to be held back.
  size_t from = std::max(search_from, size >= delimiter.size() ? size - delimiter.size() + 1 : 0);
  // Only the last delimiter.size() - 1 bytes can start an unfinished delimiter: with a 5-byte
  // delimiter and 10 bytes, the search begins at index 6. This also keeps the memcmp below within
  // the delimiter.
  while (const void* cr = std::memchr(data + from, '\r', size - from)) {
    const size_t at = static_cast<const char*>(cr) - data;
    if (std::memcmp(data + at, delimiter.data(), size - at) == 0) {
      if (Result<void> emitted = emit_before(at); !emitted) return emitted.error();
      matched_ = size - at;
      return size;
    }
    from = at + 1;
  }
  if (Result<void> emitted = emit_before(size); !emitted) return emitted.error();
  return size;
}

Result<size_t> MultipartParser::feedBoundaryTail(std::string_view bytes) {
  // After a delimiter: "--" closes the body; otherwise optional spaces and CR LF open a part.
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    switch (tail_) {
      case TailState::kStart:
        // A single dash is not enough: it must be followed by a second one, otherwise the line is
        // malformed.
        if (c == '-') {
          tail_ = TailState::kDash;
          continue;
        }
        [[fallthrough]];
      case TailState::kSpace:
        // The counter lasts across calls, so an endless run of blanks ends as a malformed line
        // even when it arrives in small pieces.
        if (isSpace(c) && ++tail_spaces_ <= kMaxPartHeaders) {
          tail_ = TailState::kSpace;
          continue;
        }
        if (c == '\r') {
          tail_ = TailState::kCr;
          continue;
        }
        break;
      case TailState::kDash:
        if (c == '-') {
          state_ = State::kEpilogue;
          return i + 1;
        }
        break;
      case TailState::kCr:
        if (c == '\n') {
          state_ = State::kHeaders;
          headers_.assign("\r\n");
          return i + 1;
        }
        break;
    }
    return Error{"multipart: malformed boundary line"};
  }
  // The line is not finished yet; tail_ remembers the position for the next call.
  return bytes.size();
}

Result<size_t> MultipartParser::feedHeaders(std::string_view bytes) {
  // headers_ starts with the CR LF that ended the boundary line, so an empty header block is
  // found like any other: the block ends at the first CR LF CR LF.
  const size_t limit = kMaxPartHeaders + 2;
  const size_t old_size = headers_.size();
  // Cannot be zero, because reaching the limit without finding the end of the block is an error
  // below.
  const size_t take = std::min(bytes.size(), limit - old_size);
  headers_.append(bytes.data(), take);
  // Starts three bytes back, since the four-byte terminator may have begun in an earlier piece.
  const size_t end = headers_.find("\r\n\r\n", old_size >= 3 ? old_size - 3 : 0);
  if (end == std::string::npos) {
    if (headers_.size() >= limit) return Error{"multipart: part headers too large"};
    return take;
  }
  const std::string_view block =
      end == 0 ? std::string_view() : std::string_view(headers_).substr(2, end - 2);
  // `block` points into headers_, so headers_ may be cleared only after this call.
  if (Result<void> started = startPart(block); !started) return started.error();
  headers_.clear();
  state_ = State::kBody;
  // Counts only bytes of this piece; the rest is body. If headers_ held just the first CR LF and
  // the piece is "A: b" CR LF CR LF "xyz", `end` is 6 and 6 + 4 - 2 = 8 bytes are consumed.
  return end + 4 - old_size;
}

Result<void> MultipartParser::startPart(std::string_view header_block) {
  Result<PartHeaders> part = parsePartHeaders(header_block);
  if (!part) return part.error();
  const size_t bookkeeping = part->name.size() + part->content_type.size() +
                             (part->filename ? part->filename->size() : 0) + kPartAllowance;
  // Charging each part, even an empty one, lets the budget limit the number of parts as well as
  // their content.
  if (Result<void> charged = charge(bookkeeping); !charged) return charged;
  if (part->filename) {
    // Whether file_ is set tells appendContent and endPart which kind of part is open.
    file_ =
        FormFile(std::move(part->name), std::move(*part->filename), std::move(part->content_type));
    if (digest_ == FileDigest::kSha256) file_digest_.emplace();
  } else {
    field_name_ = std::move(part->name);
    field_value_.clear();
  }
  return {};
}

// Adds only what still fits, so memory_used_ does not pass the budget. The charge for a finished
// part is kept, since the form still holds it.
Result<void> MultipartParser::charge(size_t bytes) {
  if (memory_used_ + static_cast<int64_t>(bytes) > memory_budget_) {
    return Error{"multipart: message too large"};
  }
  memory_used_ += static_cast<int64_t>(bytes);
  return {};
}

Result<void> MultipartParser::appendContent(std::string_view bytes) {
  if (!file_) {
    // Fields are not spilled to disk, so one that exceeds the budget fails the whole body.
    if (Result<void> charged = charge(bytes.size()); !charged) return charged;
    appendBounded(field_value_, bytes, static_cast<size_t>(memory_budget_ - memory_used_));
    return {};
  }
  // Counted before the limit check, which therefore includes the new bytes.
  file_->size_ += static_cast<int64_t>(bytes.size());
  if (file_digest_) file_digest_->Update(bytes);
  if (spill_fd_ < 0) {
    // For a file, a used-up budget is no error; it only means that the content goes to disk.
    if (memory_used_ + static_cast<int64_t>(bytes.size()) <= memory_budget_ &&
        file_->size_ <= kFileMemoryLimit) {
      memory_used_ += static_cast<int64_t>(bytes.size());
      appendBounded(file_->data_, bytes, static_cast<size_t>(memory_budget_ - memory_used_));
      return {};
    }
    if (Result<void> spilled = spill(); !spilled) return spilled;
  }
  // Flushing before adding keeps the bytes in order. With 60 KiB gathered and 10 KiB arriving, the
  // 60 are written and the 10 start a new buffer.
  if (spill_buffer_.size() + bytes.size() > kSpillChunk) {
    if (Result<void> flushed = flushSpill(); !flushed) return flushed;
  }
  // The buffer is empty here: it was either flushed just now or held nothing when exactly
  // kSpillChunk bytes arrived.
  if (bytes.size() >= kSpillChunk) return spillWrite(bytes);
  spill_buffer_.append(bytes);
  return {};
}

// Moves what the file already holds in memory to a new temporary file; the bytes that caused the
// spill are added by the caller afterwards.
Result<void> MultipartParser::spill() {
  std::string path = (spill_dir_ / "stashly-upload-XXXXXX").string();
  // Replaces the X characters in place, so `path` holds the real name only after this call.
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    return Error{"multipart: cannot create temporary file: " + errnoText(error)};
  }
  spill_fd_ = fd;
  spilled_ = 0;
  written_back_ = 0;
  file_->path_ = std::move(path);
  // Set before the first write, so that a failure from here on still removes the file.
  file_->owns_file_ = true;
  // Returns the charge for the content only; the one for names and bookkeeping stays.
  memory_used_ -= static_cast<int64_t>(file_->data_.size());
  const std::string in_memory = std::exchange(file_->data_, std::string());
  Result<void> written = spillWrite(in_memory);
  CrashPoint("upload.spill");
  return written;
}

Result<void> MultipartParser::spillWrite(std::string_view bytes) {
  Result<void> written = writeAll(spill_fd_, bytes);
  if (!written) return written;
  spilled_ += static_cast<int64_t>(bytes.size());
  // A large file is flushed once stored: what the disk already has by then is not waited for.
  if (spilled_ - written_back_ >= kWriteBackStep) {
    // Starts writing the new range to disk. It is only a hint, so its result is ignored. If
    // spilled_ reaches 9 MiB, those 9 MiB are submitted and the next range is due at 17 MiB.
    static_cast<void>(::sync_file_range(spill_fd_, written_back_, spilled_ - written_back_,
                                        SYNC_FILE_RANGE_WRITE));
    written_back_ = spilled_;
  }
  return {};
}

Result<void> MultipartParser::flushSpill() {
  Result<void> written = spillWrite(spill_buffer_);
  spill_buffer_.clear();
  return written;
}

Result<void> MultipartParser::endPart() {
  if (!file_) {
    form_.fields.Add(std::move(field_name_), std::move(field_value_));
    field_name_.clear();
    field_value_.clear();
    return {};
  }
  if (spill_fd_ >= 0) {
    if (Result<void> flushed = flushSpill(); !flushed) return flushed;
    // Cleared before close, so that a failed close does not lead closeSpillFile to close the same
    // number again.
    const int fd = std::exchange(spill_fd_, -1);
    if (::close(fd) != 0) {
      const int error = errno;
      return Error{"multipart: cannot write temporary file: " + errnoText(error)};
    }
  }
  if (file_digest_) {
    file_->sha256_ = file_digest_->HexDigest();
    file_digest_.reset();
  }
  // The move hands over the temporary file, so the reset below destroys an object that no longer
  // owns it.
  form_.files.push_back(std::move(*file_));
  file_.reset();
  return {};
}

Error MultipartParser::fail(Error error) {
  // Later errors do not replace the first, but the cleanup below runs each time and may be
  // repeated.
  if (state_ != State::kFailed) {
    state_ = State::kFailed;
    error_ = std::move(error);
  }
  closeSpillFile();
  // Destroying the open file, and below it the finished ones in form_, removes the temporary files
  // they own.
  file_.reset();
  file_digest_.reset();
  form_ = Form();
  field_value_ = std::string();
  headers_ = std::string();
  spill_buffer_ = std::string();
  return error_;
}

void MultipartParser::closeSpillFile() {
  if (spill_fd_ >= 0) ::close(std::exchange(spill_fd_, -1));
}

}  // namespace stashly
