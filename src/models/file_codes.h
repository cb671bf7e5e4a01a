#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "models/column_def.h"
#include "models/db_time.h"

namespace stashly {

// One share record: a shared text (Prefix "Text", no stored file) or a stored file, found by its
// retrieval code. A plain value; the database functions in models/database.h read and write it.
struct FileCodes {
  uint64_t ID = 0;  // assigned by the database on insert
  std::string Code{};
  std::string Prefix{};
  std::string Suffix{};
  std::string UUIDFileName{};
  std::string FilePath{};
  int64_t Size = 0;
  std::string Text{};
  std::optional<ZonedTime> ExpiredAt{};  // absent (NULL) for a share that never expires
  int64_t ExpiredCount = 0;              // remaining retrievals; negative when not limited by count
  int64_t UsedCount = 0;
  std::optional<ZonedTime> CreatedAt{};  // set on insert when absent; absent only in rows that
                                         // other tools left NULL
  std::string FileHash{};
  bool IsChunked = false;
  std::string UploadID{};

  friend bool operator==(const FileCodes&, const FileCodes&) = default;

  static constexpr std::string_view TableName() { return "filecodes"; }

  // The table's columns in field order (see Fields).
  static constexpr std::array<ColumnDef, 15> kColumns{{
      {.name = "id", .type = "integer", .primary_key = true},
      {.name = "code", .type = "text", .not_null = true},
      {.name = "prefix", .type = "text", .default_sql = "\"\""},
      {.name = "suffix", .type = "text", .default_sql = "\"\""},
      {.name = "uuid_file_name", .type = "text"},
      {.name = "file_path", .type = "text"},
      {.name = "size", .type = "integer", .default_sql = "0"},
      {.name = "text", .type = "text"},
      {.name = "expired_at", .type = "datetime"},
      {.name = "expired_count", .type = "integer", .default_sql = "0"},
      {.name = "used_count", .type = "integer", .default_sql = "0"},
      {.name = "created_at", .type = "datetime"},
      {.name = "file_hash", .type = "text"},
      {.name = "is_chunked", .type = "numeric", .default_sql = "false"},
      {.name = "upload_id", .type = "text"},
  }};
  // Beside the code: the file a record points to (is it still shared by another record?), the
  // expiry the cleanup searches by, and the creation time with the size that the dashboard counts
  // and adds up from the index alone.
  static constexpr std::array<IndexDef, 4> kIndexes{{{.column = "code", .unique = true},
                                                     {.column = "uuid_file_name"},
                                                     {.column = "expired_at"},
                                                     {.column = "created_at", .also = "size"}}};

  // The fields as a tuple of references, in the order of kColumns.
  template <class Self>
  static auto FieldsOf(Self& r) {
    return std::tie(r.ID, r.Code, r.Prefix, r.Suffix, r.UUIDFileName, r.FilePath, r.Size, r.Text,
                    r.ExpiredAt, r.ExpiredCount, r.UsedCount, r.CreatedAt, r.FileHash, r.IsChunked,
                    r.UploadID);
  }
  auto Fields() { return FieldsOf(*this); }
  auto Fields() const { return FieldsOf(*this); }

  // FilePath + "/" + UUIDFileName: where the stored file lies below the data root.
  std::string FullFilePath() const;

  // Whether this is a text share, answered with its Text: it has a text, or no stored file (an
  // empty text share has neither).
  bool IsText() const { return !Text.empty() || UUIDFileName.empty(); }

  // Whether the share can no longer be retrieved, decided in this order: without ExpiredAt
  // never; with a remaining count (ExpiredCount >= 0) exactly when it has reached 0; otherwise
  // when `now` lies strictly after ExpiredAt.
  bool IsExpired(Instant now) const;
  bool IsExpired() const;  // at the current time
};

}  // namespace stashly
