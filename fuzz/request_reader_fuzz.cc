// Requests read off a connection the way the server reads them: the head through the parser
// from a read buffer of fixed size, then the body, of known length or chunked, in 64 KiB pieces,
// and a form body through its reader. Pipelined requests on one connection are read in turn.
//
// Input: four bytes of read sizes (0: as much as the buffer takes), then the bytes the client
// sends.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "fuzz_check.h"
#include "http/form.h"
#include "http/multipart.h"
#include "http/request_reader.h"

namespace http = boost::beast::http;

namespace {

constexpr size_t kChunkedPiece = 64 << 10;
constexpr size_t kReadAhead = 16 << 10;
constexpr size_t kBodyPiece = 1 << 20;
constexpr int kMaxRequests = 8;

// The client's side of the connection: hands out its bytes in reads of the sizes it was given.
class Connection {
 public:
  Connection(std::array<uint8_t, 4> sizes, std::string_view bytes)
      : sizes_(sizes), bytes_(bytes) {}

  bool Drained() const { return bytes_.empty(); }
  size_t Left() const { return bytes_.size(); }

  // Up to `want` bytes into `out`; 0 once the client has sent everything.
  size_t Read(char* out, size_t want) {
    const uint8_t size = sizes_[next_++ % sizes_.size()];
    const size_t n = std::min({want, bytes_.size(), size == 0 ? want : size_t{size}});
    std::memcpy(out, bytes_.data(), n);
    bytes_.remove_prefix(n);
    return n;
  }

  // Reads into the free part of `buffer`, never past its capacity; false when the buffer is full
  // or the client has nothing more.
  bool ReadMore(boost::beast::flat_buffer& buffer, size_t want) {
    const size_t room = buffer.max_size() - buffer.size();
    if (room == 0 || bytes_.empty()) return false;
    auto space = buffer.prepare(std::min(room, want));
    const size_t n = Read(static_cast<char*>(space.data()), space.size());
    buffer.commit(n);
    return n > 0;
  }

 private:
  std::array<uint8_t, 4> sizes_;
  size_t next_ = 0;
  std::string_view bytes_;
};

// What the request's handler does with the body pieces.
class BodyReader {
 public:
  BodyReader(std::string_view content_type, const std::filesystem::path& spill_dir) {
    if (boost::beast::iequals(content_type.substr(0, 19), "multipart/form-data")) {
      auto boundary = stashly::BoundaryFromContentType(content_type);
      if (boundary) multipart_.emplace(std::move(*boundary), spill_dir, 64 << 10);
    } else if (boost::beast::iequals(content_type.substr(0, 33),
                                     "application/x-www-form-urlencoded")) {
      url_encoded_ = true;
    }
  }

  void Piece(std::string_view piece) {
    if (multipart_ && !failed_) failed_ = !multipart_->Feed(piece);
    if (url_encoded_ && text_.size() < (1 << 20)) text_.append(piece);
  }

  void End() {
    if (multipart_ && !failed_) {
      auto form = multipart_->Finish();
      if (form) {
        for (const stashly::FormFile& file : form->files) {
          FUZZ_CHECK(file.size() >= 0);
        }
      }
    }
    if (url_encoded_) (void)stashly::ParseUrlEncoded(text_);
    multipart_.reset();
  }

 private:
  std::optional<stashly::MultipartParser> multipart_;
  bool failed_ = false;
  bool url_encoded_ = false;
  std::string text_;
};

void CheckTarget(std::string_view target) {
  const auto split = stashly::SplitTarget(target);
  if (!split) return;
  const auto& [path, query] = *split;
  FUZZ_CHECK(path.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
  (void)stashly::ParseQuery(query);
  // A redirect's Location carries the path and query escaped; the path reads back as it was.
  const std::string escaped_path = stashly::EscapeForLocation(path, /*keep_escapes=*/false);
  const std::string escaped_query = stashly::EscapeForLocation(query, /*keep_escapes=*/true);
  for (const std::string* escaped : {&escaped_path, &escaped_query}) {
    for (const char c : *escaped) {
      const auto b = static_cast<unsigned char>(c);
      FUZZ_CHECK(b > 0x20 && b < 0x7f && c != '"' && c != '<' && c != '>' && c != '\\');
    }
  }
  if (path != "*") {
    const auto decoded = stashly::DecodePath(escaped_path);
    FUZZ_CHECK(decoded && *decoded == path);
  }
}

// Reads a body of known length: what came with the head first, then pieces off the connection.
void ReadBodyOfLength(Connection& connection, boost::beast::flat_buffer& buffer,
                      uint64_t remaining, BodyReader& reader) {
  if (remaining == 0) return;
  // The server sizes its piece to the body; a read fills only what arrived, so no more than the
  // client still sends is needed here.
  const size_t piece_size =
      std::min<uint64_t>({remaining, kBodyPiece, buffer.size() + connection.Left()});
  if (piece_size == 0) return;
  auto piece = std::make_unique_for_overwrite<char[]>(piece_size);
  while (remaining > 0) {
    size_t got = std::min<uint64_t>(buffer.size(), remaining);
    if (got > 0) {
      boost::asio::buffer_copy(boost::asio::buffer(piece.get(), got), buffer.data());
      buffer.consume(got);
    } else {
      got = connection.Read(piece.get(), std::min<uint64_t>(piece_size, remaining));
      if (got == 0) return;  // the client went away
    }
    remaining -= got;
    reader.Piece(std::string_view(piece.get(), got));
  }
}

// Reads a chunked body through the parser; false when its framing failed or the client left.
bool ReadChunkedBody(Connection& connection, boost::beast::flat_buffer& buffer,
                     stashly::RequestParser& parser, BodyReader& reader) {
  auto piece = std::make_unique_for_overwrite<char[]>(kChunkedPiece);
  while (!parser.is_done()) {
    if (buffer.size() > 0) {
      parser.get().body().data = piece.get();
      parser.get().body().size = kChunkedPiece;
      boost::system::error_code ec;
      const size_t used = stashly::PutSome(parser, buffer, ec);
      if (ec == http::error::need_buffer) ec = {};
      const size_t got = kChunkedPiece - parser.get().body().size;
      FUZZ_CHECK(got <= kChunkedPiece);
      if (ec && ec != http::error::need_more) return false;
      if (got > 0) {
        reader.Piece(std::string_view(piece.get(), got));
        continue;
      }
      if (!ec && used > 0) continue;
    }
    if (!connection.ReadMore(buffer, kChunkedPiece)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static stashly::fuzz::ScratchDir spill_dir;
  if (size < 4) return 0;
  Connection connection({data[0], data[1], data[2], data[3]},
                        std::string_view(reinterpret_cast<const char*>(data + 4), size - 4));
  const stashly::HeadLimits limits;
  boost::beast::flat_buffer buffer(limits.read_buffer);

  for (int request = 0; request < kMaxRequests; ++request) {
    stashly::RequestParser parser;
    stashly::ConfigureParser(parser, limits);
    bool head_done = false;
    for (;;) {
      if (buffer.size() > 0) {
        boost::system::error_code ec;
        stashly::PutSome(parser, buffer, ec);
        if (parser.is_header_done()) {
          head_done = true;
          break;
        }
        if (ec && ec != http::error::need_more) break;
      }
      if (!connection.ReadMore(buffer, kReadAhead)) break;
    }
    FUZZ_CHECK(buffer.size() <= limits.read_buffer);
    if (!head_done) break;
    const auto& head = parser.get();
    if (stashly::CheckHead(head, limits) != 0) break;
    if (head.version() != 10 && head.version() != 11) break;
    FUZZ_CHECK(head.target().size() <= limits.line);
    CheckTarget(head.target());

    BodyReader reader(head[http::field::content_type], spill_dir.path());
    if (parser.chunked()) {
      if (!ReadChunkedBody(connection, buffer, parser, reader)) break;
    } else {
      const uint64_t remaining =
          parser.is_done() ? 0 : parser.content_length_remaining().value_or(0);
      ReadBodyOfLength(connection, buffer, remaining, reader);
    }
    reader.End();
    if (!head.keep_alive() || (buffer.size() == 0 && connection.Drained())) break;
  }
  FUZZ_CHECK(spill_dir.Empty());
  return 0;
}
