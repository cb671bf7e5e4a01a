/*
 * Builds download answers. A stored record is opened through the storage service, and its
 * descriptor, size and name become a 200 reply whose body is read from the file. Ownership of the
 * descriptor moves from the reader through FileReply into the reply. The name goes through
 * urlEncode, so the header carries ASCII only.
 */
#include "handlers/file_reply.h"

#include <utility>

#include "handlers/error_reply.h"
#include "models/file_codes.h"
#include "services/storage_service.h"
#include "utils/utf8.h"

namespace stashly {
namespace {

void AppendEscaped(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : bytes) {
    // Where char is signed, byte 0xE6 would be negative and index outside kHex; as 230 it gives
    // 'E' and '6'.
    const auto b = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
}

// RFC 5987's attr-char: the bytes that a `filename*` value may carry unescaped. Everything else,
// the space, "%", ";", quotes and apostrophes included, is percent-encoded.
bool IsAttrChar(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

std::string urlEncode(std::string_view name) {
  std::string out;
  // Enough for valid UTF-8; an invalid byte grows to nine characters, so the string may still
  // reallocate.
  out.reserve(name.size() * 3);
  size_t i = 0;
  while (i < name.size()) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      if (IsAttrChar(static_cast<char>(c))) {
        out += static_cast<char>(c);
      } else {
        AppendEscaped(out, name.substr(i, 1));
      }
      ++i;
    } else if (const size_t length = Utf8SequenceLength(name.substr(i)); length > 0) {
      AppendEscaped(out, name.substr(i, length));
      i += length;
    } else {
      AppendEscaped(out, "\xEF\xBF\xBD");  // U+FFFD
      // Only one byte is skipped, so decoding resumes at the next: the cut sequence E6 8A yields
      // two replacements.
      ++i;
    }
  }
  return out;
}

Reply FileReply(UniqueFd file, int64_t size, std::string_view download_name) {
  Reply reply = Reply::Empty(200);
  reply.SetHeader("Content-Disposition",
                  "attachment; filename*=UTF-8''" + urlEncode(download_name));
  reply.SetHeader("Content-Type", "application/octet-stream");
  reply.file = FileBody{.fd = std::move(file), .offset = 0, .length = size};
  return reply;
}

Reply StoredFileReply(const StorageService& storage, const FileCodes& record) {
  if (record.UUIDFileName.empty()) return ErrorReply(ErrorKind::kNotFound, kFileNotFound);
  Result<FileReader> reader = storage.GetFileReader(record.FullFilePath());
  if (!reader) return ErrorReply(ErrorKind::kNotFound, kFileNotFound);
  return FileReply(std::move(reader->fd), reader->size, record.Prefix + record.Suffix);
}

}  // namespace stashly
