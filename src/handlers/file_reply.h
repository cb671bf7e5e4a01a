#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/reply.h"
#include "utils/unique_fd.h"

namespace stashly {

struct FileCodes;
class StorageService;

// The download name as sent in Content-Disposition's `filename*`: letters, digits and
// !#$&+-.^_`|~ (RFC 5987's attr-char) stay; every other character is written as its UTF-8 bytes
// in "%XX" (upper-case hex), so a space becomes "%20", and ";", "%", quotes, apostrophes and
// control characters can neither end the parameter nor the header line. Bytes that are not
// valid UTF-8 count as U+FFFD.
std::string urlEncode(std::string_view name);

// A download answer: 200 with Content-Disposition "attachment; filename*=UTF-8''<name>",
// Content-Type "application/octet-stream" and Content-Length, streaming `size` bytes of `file`,
// which closes once the answer is written or the client goes away.
Reply FileReply(UniqueFd file, int64_t size, std::string_view download_name);

// The stored file of `record` (FullFilePath below the storage's data root) as a FileReply named
// Prefix + Suffix, or 404 "文件不存在" when the record has no file or it cannot be opened.
Reply StoredFileReply(const StorageService& storage, const FileCodes& record);

}  // namespace stashly
