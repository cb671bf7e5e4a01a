/*
 * Compares what lies on disk with what the database names, and deletes the files and chunk folders
 * that nothing claims. SweepLeftovers clears spill files first, then reads one InUse snapshot,
 * turns its prefixes plus the current setting into share folders, and hands the rest to a Sweeper
 * that walks year, month, day and identifier. The comparison is by exact string, so paths built
 * during the walk must have the same form as those built from the rows. RemoveIfOld makes the
 * final decision on age, which protects files stored after the snapshot was taken. LockFolder
 * stands apart and uses flock on a folder to keep a second holder out.
 */
#include "tasks/leftover_sweep.h"

#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "config/app_settings.h"
#include "config/data_root.h"
#include "config/setting_keys.h"
#include "models/database.h"
#include "services/storage_service.h"
#include "utils/log.h"

namespace stashly {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kShareData = "share/data";
constexpr std::string_view kSpillPrefix = "stashly-upload-";

// What the database says is in use.
struct InUse {
  std::set<std::string> files;     // stored files of records, relative to the data root
  std::set<std::string> uploads;   // upload ids with rows
  std::set<std::string> prefixes;  // storage_path prefixes ("" or "<path>/") of records
};

std::string_view WithoutLeadingSlashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

// "" or the storage_path part of a record's folder in front of "share/data/".
std::string PrefixOf(std::string_view file_path) {
  // Only the first occurrence counts, and it must start a path component.
  // "archive/share/data/2024/…" gives at = 8 with a "/" before it, so the result is "archive/";
  // "myshare/data/…" gives at = 2 after a "y", so the result is "". A path that starts with
  // "share/data/" gives "" too.
  const size_t at = file_path.find(std::string(kShareData) + "/");
  if (at == std::string_view::npos || (at != 0 && file_path[at - 1] != '/')) return "";
  return std::string(file_path.substr(0, at));
}

Result<InUse> ReadInUse(Connection& conn) {
  InUse in_use;
  Result<std::vector<std::string>> files = QueryAll(
      conn, "SELECT `file_path`, `uuid_file_name` FROM `filecodes` WHERE `uuid_file_name` != ''",
      [](const Row& row) {
        // Leading slashes go because the walk builds paths relative to the data root;
        // "/archive/share/data/…" would otherwise never equal the "archive/share/data/…" found on
        // disk, and its file would count as unrecorded.
        return std::string(WithoutLeadingSlashes(row.Text(0))) + "/" +
               row.Text(1);
      });
  // Either failed query fails the whole read. A half-filled InUse would make live files look like
  // leftovers.
  if (!files) return files.error();
  for (std::string& file : *files) {
    // The prefix is taken before the next line moves the string away.
    in_use.prefixes.insert(PrefixOf(file));
    in_use.files.insert(std::move(file));
  }
  Result<std::vector<std::string>> uploads =
      QueryAll(conn, "SELECT DISTINCT `upload_id` FROM `uploadchunk`",
               [](const Row& row) { return row.Text(0); });
  if (!uploads) return uploads.error();
  in_use.uploads.insert(uploads->begin(), uploads->end());
  return in_use;
}

// A prefix whose share folder lies inside the data root and outside the local folder and the
// spill folder.
bool IsSearchablePrefix(std::string_view prefix) {
  const fs::path path(prefix);
  bool first = true;
  for (const fs::path& part : path) {
    const std::string name = part.string();
    if (name.empty()) continue;  // the trailing "/"
    if (name == "." || name == "..") return false;
    if (first && (name == "local" || name == kSpillFolder)) return false;
    first = false;
  }
  return true;
}

bool IsDigits(std::string_view text, size_t length) {
  if (text.size() != length) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Upper-case hex digits are refused, so a folder named with them is left alone.
bool IsIdentifier(std::string_view text) {
  if (text.size() != 32) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The entries of `dir` of one type, not following links; none when it cannot be read.
std::vector<fs::path> Entries(const fs::path& dir, fs::file_type type) {
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    if (it->symlink_status(ignored).type() == type) found.push_back(it->path());
  }
  return found;
}

// Removes `path` (a whole folder when `tree`) when it last changed before `cutoff`, and logs it.
void RemoveIfOld(const fs::path& path, bool tree, Instant cutoff) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  const Instant changed{std::chrono::seconds(st.st_ctim.tv_sec) +
                        std::chrono::nanoseconds(st.st_ctim.tv_nsec)};
  if (changed >= cutoff) return;
  std::error_code error;
  if (tree) {
    fs::remove_all(path, error);
  } else {
    fs::remove(path, error);
  }
  if (!error) log::Info("已清理残留文件: " + path.string());
}

// Sweeps the share folders against what the database holds.
class Sweeper {
 public:
  Sweeper(const fs::path& data_root, InUse in_use, Instant cutoff)
      : data_root_(data_root), in_use_(std::move(in_use)), cutoff_(cutoff) {}

  // `prefix` must be empty or end in "/", because it is glued to "share/data" as text below.
  // Without the slash, "archive" would give "archiveshare/data/…", no recorded file would match,
  // and all of them would become candidates for removal.
  void ShareFolder(const std::string& prefix) const {
    const fs::path root = data_root_ / prefix / kShareData;
    for (const fs::path& year : Entries(root, fs::file_type::directory)) {
      if (!IsDigits(year.filename().string(), 4)) continue;
      for (const fs::path& month : Entries(year, fs::file_type::directory)) {
        if (!IsDigits(month.filename().string(), 2)) continue;
        for (const fs::path& day : Entries(month, fs::file_type::directory)) {
          if (!IsDigits(day.filename().string(), 2)) continue;
          const std::string day_path = prefix + std::string(kShareData) + "/" +
                                       year.filename().string() + "/" + month.filename().string() +
                                       "/" + day.filename().string();
          for (const fs::path& id : Entries(day, fs::file_type::directory)) {
            if (IsIdentifier(id.filename().string())) {
              shareDirectory(id, day_path + "/" + id.filename().string());
            }
          }
        }
      }
    }
  }

 private:
  // One share's folder, `relative` to the data root: its stored file, temporary files and the
  // chunk folders of its upload.
  void shareDirectory(const fs::path& dir, const std::string& relative) const {
    for (const fs::path& file : Entries(dir, fs::file_type::regular)) {
      const std::string name = file.filename().string();
      std::string stored = relative;
      stored += '/';
      stored += name;
      // A temporary name is enough by itself. Other files go only if no record holds exactly this
      // path, such as "archive/share/data/2024/11/05/<32 hex>/kept.bin".
      if (IsTempFileName(name) || !in_use_.files.contains(stored)) {
        RemoveIfOld(file, false, cutoff_);
      }
    }
    for (const fs::path& upload : Entries(dir / "chunks", fs::file_type::directory)) {
      // An upload without rows loses its whole folder once that is old enough. If the folder is
      // still too young, its contents are not examined either.
      if (!in_use_.uploads.contains(upload.filename().string())) {
        RemoveIfOld(upload, true, cutoff_);
        continue;
      }
      for (const fs::path& file : Entries(upload, fs::file_type::regular)) {
        if (IsTempFileName(file.filename().string())) RemoveIfOld(file, false, cutoff_);
      }
    }
  }

  const fs::path data_root_;
  const InUse in_use_;
  const Instant cutoff_;
};

std::string TrimSlashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

void SweepLeftovers(Database& db, const AppSettings& settings, const fs::path& data_root,
                    const fs::path& spill_dir, Instant now, std::chrono::nanoseconds margin) {
  // Spill files are judged by name and age alone, so they are cleared even when the database read
  // below fails.
  for (const fs::path& file : Entries(spill_dir, fs::file_type::regular)) {
    if (file.filename().string().starts_with(kSpillPrefix)) RemoveIfOld(file, false, now - margin);
  }
  // Without knowing what is in use, no stored file can be told from a leftover.
  Result<InUse> in_use = db.Read([](Connection& conn) { return ReadInUse(conn); });
  if (!in_use) return;
  // Taken out before the rest of the snapshot moves into the Sweeper, which does not use the
  // prefixes.
  std::set<std::string> prefixes = std::move(in_use->prefixes);
  // The folder without a prefix is searched even when no record or setting names it. The set
  // merges duplicates, so each folder is walked once.
  prefixes.insert("");
  // Covers a path that is configured but not yet named by a record. "/archive/" is trimmed to
  // "archive" and gets one slash back, the form PrefixOf produces; a value of slashes alone adds
  // nothing.
  if (const std::string current = TrimSlashes(settings.GetString(setting::kStoragePath));
      !current.empty()) {
    prefixes.insert(current + "/");
  }
  const Sweeper sweeper(data_root, std::move(*in_use), now - margin);
  for (const std::string& prefix : prefixes) {
    if (IsSearchablePrefix(prefix)) sweeper.ShareFolder(prefix);
  }
}

UniqueFd LockFolder(const fs::path& dir) {
  // Close-on-exec keeps a program started later from inheriting the descriptor and holding the
  // lock after this process has let go.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fd;
  // LOCK_NB makes a taken lock fail at once instead of waiting. The kernel drops the lock when the
  // last descriptor of this open is closed, also when the process dies, so no stale lock can
  // remain.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return UniqueFd();
  return fd;
}

}  // namespace stashly
