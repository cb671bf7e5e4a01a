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

// One row of a chunked upload: the session row (ChunkIndex -1) or the row of one stored chunk.
// A plain value; the database functions in models/database.h read and write it.
struct UploadChunk {
  uint64_t ID = 0;  // assigned by the database on insert
  std::string UploadID{};
  int64_t ChunkIndex = 0;
  std::string ChunkHash{};  // the whole file's declared hash on the session row
  int64_t TotalChunks = 0;
  int64_t FileSize = 0;
  int64_t ChunkSize = 0;
  std::string FileName{};
  std::optional<ZonedTime> CreatedAt{};  // set on insert when absent
  bool Completed = false;

  friend bool operator==(const UploadChunk&, const UploadChunk&) = default;

  static constexpr std::string_view TableName() { return "uploadchunk"; }

  // The table's columns in field order (see Fields).
  static constexpr std::array<ColumnDef, 10> kColumns{{
      {.name = "id", .type = "integer", .primary_key = true},
      {.name = "upload_id", .type = "text", .not_null = true},
      {.name = "chunk_index", .type = "integer", .not_null = true},
      {.name = "chunk_hash", .type = "text", .not_null = true},
      {.name = "total_chunks", .type = "integer", .not_null = true},
      {.name = "file_size", .type = "integer", .not_null = true},
      {.name = "chunk_size", .type = "integer", .not_null = true},
      {.name = "file_name", .type = "text", .not_null = true},
      {.name = "created_at", .type = "datetime"},
      {.name = "completed", .type = "numeric", .not_null = true, .default_sql = "false"},
  }};
  static constexpr std::array<IndexDef, 1> kIndexes{{{.column = "upload_id", .unique = false}}};

  // The fields as a tuple of references, in the order of kColumns.
  template <class Self>
  static auto FieldsOf(Self& r) {
    return std::tie(r.ID, r.UploadID, r.ChunkIndex, r.ChunkHash, r.TotalChunks, r.FileSize,
                    r.ChunkSize, r.FileName, r.CreatedAt, r.Completed);
  }
  auto Fields() { return FieldsOf(*this); }
  auto Fields() const { return FieldsOf(*this); }
};

}  // namespace stashly
