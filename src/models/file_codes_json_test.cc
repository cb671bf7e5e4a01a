/*
 * Compares the JSON of whole share records with literal texts, character for character, which pins
 * member order, escaping, numbers and time forms together. Each record sets only the fields its
 * case needs; the others keep their defaults and appear as empty strings, zeros, false or null. A
 * new member in the writer therefore changes the expected text of every case.
 */
#include "models/file_codes_json.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace stashly {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;

// A moment on a full hour in UTC. The offset in the record shifts only the written clock time:
// hour 1 with 8 * 3600 appears as 09:00:00+08:00.
Instant Utc(int y, unsigned mo, unsigned d, int h, int64_t ns = 0) {
  return std::chrono::sys_days{std::chrono::year{y} / mo / d} + hours{h} + nanoseconds{ns};
}

// Uses a new writer for each record, so no output carries over between cases, and takes the text
// once the object is closed.
std::string Json(const FileCodes& record) {
  JsonWriter json;
  WriteFileCodesJson(json, record);
  return json.Take();
}

TEST(FileCodesJsonTest, MembersInColumnOrder) {
  struct Case {
    const char* name;
    FileCodes record;
    const char* json;
  };
  const Case cases[] = {
      {"ChunkedFileWithFractionAndOffset",
       FileCodes{.ID = 42,
                 .Code = "12345",
                 .Prefix = "报告<1>",
                 .Suffix = ".pdf",
                 .UUIDFileName = "报告_1.pdf",
                 .FilePath = "share/data/2024/05/01/abc",
                 .Size = 10485760,
                 .ExpiredAt = ZonedTime{Utc(2024, 5, 2, 1, 500'000'000), 8 * 3600},
                 .ExpiredCount = 3,
                 .UsedCount = 2,
                 .CreatedAt = ZonedTime{Utc(2024, 5, 1, 1, 123'456'789), 8 * 3600},
                 .FileHash = "ff",
                 .IsChunked = true,
                 .UploadID = "u1"},
       R"({"id":42,"code":"12345","prefix":"报告\u003c1\u003e","suffix":".pdf",)"
       R"("uuid_file_name":"报告_1.pdf","file_path":"share/data/2024/05/01/abc","size":10485760,)"
       R"("text":"","expired_at":"2024-05-02T09:00:00.5+08:00","expired_count":3,"used_count":2,)"
       R"("created_at":"2024-05-01T09:00:00.123456789+08:00","file_hash":"ff","is_chunked":true,)"
       R"("upload_id":"u1"})"},
      {"ForeverTextInUtc",
       FileCodes{.ID = 1,
                 .Code = "AB12Z",
                 .Prefix = "Text",
                 .Size = 2,
                 .Text = "hi",
                 .ExpiredCount = -1,
                 .CreatedAt = ZonedTime{Utc(2024, 1, 31, 23), 0}},
       R"({"id":1,"code":"AB12Z","prefix":"Text","suffix":"","uuid_file_name":"","file_path":"",)"
       R"("size":2,"text":"hi","expired_at":null,"expired_count":-1,"used_count":0,)"
       R"("created_at":"2024-01-31T23:00:00Z","file_hash":"","is_chunked":false,"upload_id":""})"},
      {"NegativeOffsetAndNoCreationTime",
       FileCodes{.ID = 7, .Code = "00001", .ExpiredAt = ZonedTime{Utc(2024, 3, 10, 7), -5 * 3600}},
       R"({"id":7,"code":"00001","prefix":"","suffix":"","uuid_file_name":"","file_path":"",)"
       R"("size":0,"text":"","expired_at":"2024-03-10T02:00:00-05:00","expired_count":0,)"
       R"("used_count":0,"created_at":"0001-01-01T00:00:00Z","file_hash":"","is_chunked":false,)"
       R"("upload_id":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Json(c.record), c.json);
  }
}

}  // namespace
}  // namespace stashly
