// Range and conditional request headers, parsed alone and as a static file answer uses them;
// each line is also read as an Accept-Encoding header.
//
// Input: header values one per line, in this order: Range, If-Range, If-Match, If-None-Match,
// If-Modified-Since, If-Unmodified-Since.
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "fuzz_check.h"
#include "http/content_coding.h"
#include "http/reply.h"
#include "http/request.h"
#include "http/static_files.h"

using stashly::RangeRequest;

namespace {

constexpr int64_t kFileSize = 1000;
constexpr std::time_t kModified = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
constexpr std::array<std::string_view, 6> kHeaders = {
    "Range", "If-Range", "If-Match", "If-None-Match", "If-Modified-Since", "If-Unmodified-Since"};

// A GET without a body: the first read already gives the empty piece, in agreement with the length
// of 0.
class NoBody final : public stashly::BodySource {
 public:
  boost::asio::awaitable<stashly::Result<std::string_view>> Next() override {
    co_return std::string_view();
  }
  std::optional<uint64_t> Length() const override { return 0; }
};

// A file of kFileSize bytes last modified at kModified, in a scratch directory.
const std::filesystem::path& ServedFile() {
  // Both statics are built on the first call and reused for later inputs. The directory comes
  // first because the initializer of the path writes into it.
  static stashly::fuzz::ScratchDir dir;
  static const std::filesystem::path path = [] {
    std::filesystem::path file = dir.path() / "file.txt";
    // The temporary stream is flushed and closed at the end of this statement. Were it still open
    // below, a late write would replace the modification time set there.
    std::ofstream(file) << std::string(kFileSize, 'x');
    // Access time, then modification time, both with zero nanoseconds, since HTTP dates carry
    // whole seconds only.
    const struct timespec times[2] = {{kModified, 0}, {kModified, 0}};
    FUZZ_CHECK(::utimensat(AT_FDCWD, file.c_str(), times, 0) == 0);
    return file;
  }();
  return path;
}

void CheckRange(std::string_view header, int64_t size) {
  const RangeRequest range = stashly::ParseRange(header, size);
  if (range.kind == RangeRequest::Kind::kPart) {
    // For a size of 0 no part can satisfy this, so an empty body must never yield one.
    FUZZ_CHECK(0 <= range.first && range.first <= range.last && range.last < size);
  }
}

void CheckDate(std::string_view text) {
  const std::optional<std::time_t> time = stashly::ParseHttpDate(text);
  // Years 0 to 9999 read back from their own text.
  if (time && *time >= -62167219200 && *time <= 253402300799) {
    // An empty result also compares unequal to the time, so formatted text that fails to parse
    // stops the run too.
    FUZZ_CHECK(stashly::ParseHttpDate(stashly::FormatHttpDate(*time)) == time);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> values;
  // An empty line still takes its place: "\n\nabc" leaves Range and If-Range empty and gives abc
  // to If-Match. Text after the sixth line is ignored.
  while (values.size() < kHeaders.size() && !text.empty()) {
    const size_t newline = text.find('\n');
    values.push_back(text.substr(0, newline));
    // npos + 1 wraps to 0, so without this test a last line lacking a newline would be read again
    // until six values were stored.
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
  }
  if (values.empty()) return 0;

  // The largest size brings out overflow in the offset arithmetic, the sizes 0 and 1 the edges of
  // empty and one-byte bodies.
  for (const int64_t body_size : {int64_t{0}, int64_t{1}, kFileSize,
                                  std::numeric_limits<int64_t>::max()}) {
    CheckRange(values[0], body_size);
  }
  for (const std::string_view value : values) {
    CheckDate(value);
    // An empty element more changes nothing.
    const std::string more = std::string(value) + ",";
    FUZZ_CHECK(stashly::PreferredCoding(value) == stashly::PreferredCoding(more));
  }

  stashly::Request::Head head{.method = "GET", .target = "/file.txt", .path = "/file.txt"};
  for (size_t i = 0; i < values.size(); ++i) {
    // The loop above stops at six values, which keeps i within kHeaders.
    head.headers.emplace_back(std::string(kHeaders[i]), std::string(values[i]));
  }
  NoBody body;
  const stashly::BodyLimits limits;
  const stashly::Request request(std::move(head), body, limits);
  const stashly::Reply reply = stashly::serveFile(request, ServedFile());
  switch (reply.status) {
    case 200:
      // A full answer must cover the file from its first byte, whatever the headers held.
      FUZZ_CHECK(reply.file && reply.file->offset == 0 && reply.file->length == kFileSize);
      break;
    case 206:
      // An offset of 900 with a length of 100 just passes, as the sum is 1000; one byte more would
      // run past the end.
      FUZZ_CHECK(reply.file && reply.file->offset >= 0 && reply.file->length > 0 &&
                 reply.file->offset + reply.file->length <= kFileSize);
      break;
    case 304:
    case 412:
    case 416:
      FUZZ_CHECK(!reply.file);
      break;
    default:
      // The file exists and is readable, so header values alone must not lead to any other status.
      FUZZ_CHECK(false);
  }
  return 0;
}
