#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "utils/result.h"

namespace stashly {

// Where an operator command writes: progress and results, and warnings about things it left out.
struct OpsOutput {
  std::function<void(std::string_view)> progress;
  std::function<void(std::string_view)> warning;
};

// One thing to copy. Paths are relative to the two roots that CopyPlan::Run is given.
struct CopyItem {
  enum class Kind { kFile, kDirectory, kSymlink };
  Kind kind = Kind::kFile;
  std::filesystem::path path;
  int64_t size = 0;    // of a file, as planned
  mode_t mode = 0644;  // permission bits of a file or directory
};

// What a copy left out: files that no longer existed when their turn came.
struct CopyOutcome {
  std::vector<std::filesystem::path> vanished;
  int64_t files = 0;  // copied
  int64_t bytes = 0;  // copied
};

// A list of files, folders and links to copy from one root to another, with progress lines: one
// whenever the whole percentage (of bytes, or of files when there are no bytes) grows, and one
// per 1000 files between. Files are created new (never over an existing one), keep their
// permission bits, and are copied with copy_file_range where the file systems allow it.
class CopyPlan {
 public:
  // Adds the tree below `from_root`/`dir` (not following links), as `dir` below the target; an
  // empty `dir` adds what lies below `from_root` itself. A missing tree adds nothing; an
  // unreadable one is an Error. Things other than files, folders and links are left out with a
  // warning.
  Result<void> AddTree(const std::filesystem::path& from_root, const std::filesystem::path& dir,
                       const OpsOutput& out);
  void Add(CopyItem item) { items_.push_back(std::move(item)); }
  const std::vector<CopyItem>& items() const { return items_; }

  // Copies every item from `from_root` to `to_root`, creating folders on the way. A file that
  // no longer exists at its turn is left out and reported in the outcome; any other failure
  // stops the copy with an Error naming the path.
  Result<CopyOutcome> Run(const std::filesystem::path& from_root,
                          const std::filesystem::path& to_root, const OpsOutput& out) const;

 private:
  std::vector<CopyItem> items_;
};

// "1.5 MiB", "512 B": a size for people.
std::string HumanBytes(int64_t bytes);

// Flushes the file system that holds `path` to the disk.
Result<void> SyncFileSystem(const std::filesystem::path& path);

}  // namespace stashly
