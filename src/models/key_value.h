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

// One named value ("settings", "sys_start"). A plain value; the database functions in
// models/database.h read and write it.
struct KeyValue {
  uint64_t ID = 0;  // assigned by the database on insert
  std::string Key{};
  std::string Value{};
  std::optional<ZonedTime> CreatedAt{};  // set on insert when absent

  friend bool operator==(const KeyValue&, const KeyValue&) = default;

  static constexpr std::string_view TableName() { return "keyvalue"; }

  // The table's columns in field order (see Fields).
  static constexpr std::array<ColumnDef, 4> kColumns{{
      {.name = "id", .type = "integer", .primary_key = true},
      {.name = "key", .type = "text", .not_null = true},
      {.name = "value", .type = "text"},
      {.name = "created_at", .type = "datetime"},
  }};
  static constexpr std::array<IndexDef, 1> kIndexes{{{.column = "key", .unique = true}}};

  // The fields as a tuple of references, in the order of kColumns.
  template <class Self>
  static auto FieldsOf(Self& r) {
    return std::tie(r.ID, r.Key, r.Value, r.CreatedAt);
  }
  auto Fields() { return FieldsOf(*this); }
  auto Fields() const { return FieldsOf(*this); }
};

}  // namespace stashly
