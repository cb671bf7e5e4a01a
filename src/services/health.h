#pragma once

#include <filesystem>

namespace stashly {

class Database;

// What a health probe needs to know: whether the database answers a read and the data root
// takes a new file.
struct HealthReport {
  bool database = false;
  bool storage = false;
  bool healthy() const { return database && storage; }
};

// Checks the service's own state for a load balancer or a supervisor. Thread-safe; keeps nothing.
class HealthCheck {
 public:
  HealthCheck(Database& db, std::filesystem::path data_root)
      : db_(db), data_root_(std::move(data_root)) {}

  // One read of the database, and one unnamed file created in the data root and dropped at once
  // (nothing stays behind, even when the process dies in between).
  HealthReport Check() const;

 private:
  Database& db_;
  const std::filesystem::path data_root_;
};

}  // namespace stashly
