#pragma once

#include "models/file_codes.h"
#include "utils/json_writer.h"

namespace stashly {

// Writes `record` as the JSON object the console lists, members in column order: id, code,
// prefix, suffix, uuid_file_name, file_path, size, text, expired_at, expired_count, used_count,
// created_at, file_hash, is_chunked, upload_id. Times are RFC 3339 texts in the offset they were
// stored with (the fraction trimmed, none when zero); expired_at is null for a share without an
// expiry, and a missing created_at is written as the zero time "0001-01-01T00:00:00Z".
void WriteFileCodesJson(JsonWriter& json, const FileCodes& record);

}  // namespace stashly
