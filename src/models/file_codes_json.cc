/*
 * Streams one share record into a JsonWriter as a single object with a fixed member order.
 */
#include "models/file_codes_json.h"

namespace stashly {

void WriteFileCodesJson(JsonWriter& json, const FileCodes& record) {
  json.BeginObject()
      .Key("id")
      .Uint(record.ID)
      .Key("code")
      .String(record.Code)
      .Key("prefix")
      .String(record.Prefix)
      .Key("suffix")
      .String(record.Suffix)
      .Key("uuid_file_name")
      .String(record.UUIDFileName)
      .Key("file_path")
      .String(record.FilePath)
      .Key("size")
      .Int(record.Size)
      .Key("text")
      .String(record.Text)
      .Key("expired_at");
  // The chain breaks here because the value depends on the record. The key is already written, so
  // each branch must write exactly one value before the next key.
  if (record.ExpiredAt) {
    json.String(FormatRfc3339(*record.ExpiredAt));
  } else {
    json.Null();
  }
  json.Key("expired_count")
      .Int(record.ExpiredCount)
      .Key("used_count")
      .Int(record.UsedCount)
      .Key("created_at")
      .String(record.CreatedAt ? FormatRfc3339(*record.CreatedAt) : "0001-01-01T00:00:00Z")
      .Key("file_hash")
      .String(record.FileHash)
      .Key("is_chunked")
      .Bool(record.IsChunked)
      .Key("upload_id")
      .String(record.UploadID)
      .EndObject();
}

}  // namespace stashly
