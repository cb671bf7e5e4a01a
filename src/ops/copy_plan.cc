/*
 * Copies folder trees in two steps: AddTree records relative paths, sizes and permission bits, and
 * Run recreates them under another root. The plan is a snapshot, so files that appear after the
 * walk are not copied. Items run in the order they were added, which for a walked tree puts a
 * folder before its contents. The first error ends the copy and leaves in place what was written
 * so far. Run does not flush to disk; a caller that needs that calls SyncFileSystem afterwards.
 */
#include "ops/copy_plan.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/file_util.h"
#include "utils/unique_fd.h"

namespace stashly {
namespace {

namespace fs = std::filesystem;

// Keeps lines coming in large trees: with 500000 files of equal size one percent is 5000 files, so
// four more lines appear in between.
constexpr int64_t kFilesPerLine = 1000;

// Copies what is left of `from` into `to` with read and write.
int CopyByBuffer(int from, int to) {
  char buffer[256 << 10];
  for (;;) {
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (const int err = WriteAll(to, std::string_view(buffer, static_cast<size_t>(n))); err != 0) {
      return err;
    }
  }
}

// Copies the open file `from` into the new file `to`; answers the bytes copied.
Result<int64_t> CopyContents(int from, const fs::path& to, mode_t mode) {
  // O_EXCL makes an existing name an error, even a dangling link, so nothing is overwritten or
  // written through a link.
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777));
  if (!out.valid()) return SystemError("create", to, errno);
  ::fchmod(out.get(), mode & 07777);  // whatever the file-creation mask
  int64_t copied = 0;
  for (;;) {
    // The null offsets make the call use and advance both file positions, so each round goes on
    // where the last one stopped. A round moves at most 1 GiB, and 0 means the end of the source.
    const ssize_t n = ::copy_file_range(from, nullptr, out.get(), nullptr, 1 << 30, 0);
    if (n > 0) {
      copied += n;
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    // Not possible between these two files (another file system, an old kernel): copy what is
    // left by hand; the file positions have moved past what was copied.
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
      // Bytes from earlier rounds are already in `copied`; the difference of the two positions
      // adds only what the buffer loop wrote.
      const off_t before = ::lseek(out.get(), 0, SEEK_CUR);
      if (const int err = CopyByBuffer(from, out.get()); err != 0) {
        return SystemError("copy to", to, err);
      }
      copied += ::lseek(out.get(), 0, SEEK_CUR) - before;
      break;
    }
    return SystemError("copy to", to, errno);
  }
  return copied;
}

// Counts finished files and decides when a line is due. It is fed the planned sizes, not the
// copied ones, so that the sum matches the total even if a file changed or vanished meanwhile.
class Progress {
 public:
  Progress(const OpsOutput& out, int64_t files, int64_t bytes)
      : out_(out), files_(files), bytes_(bytes) {}

  void Done(int64_t bytes) {
    ++done_files_;
    done_bytes_ += bytes;
    // Integer division rounds down: 3 of 8 bytes give 37. If the planned files are all empty the
    // share of files is used, and `files_` is not zero then, because Done is called only for a
    // planned file.
    const int percent =
        static_cast<int>(bytes_ > 0 ? std::min<int64_t>(100, done_bytes_ * 100 / bytes_)
                                    : done_files_ * 100 / files_);
    if (percent == last_percent_ && done_files_ - last_files_ < kFilesPerLine) return;
    last_percent_ = percent;
    last_files_ = done_files_;
    out_.progress(fmt::format("Copied {} of {} files, {} of {} ({}%)", done_files_, files_,
                              HumanBytes(done_bytes_), HumanBytes(bytes_), percent));
  }

 private:
  // Held by reference, so the OpsOutput must outlive this object; in Run it is the caller's.
  const OpsOutput& out_;
  const int64_t files_;
  const int64_t bytes_;
  int64_t done_files_ = 0;
  int64_t done_bytes_ = 0;
  int last_percent_ = 0;
  int64_t last_files_ = 0;
};

}  // namespace

std::string HumanBytes(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // 1536 bytes give "1.5 KiB". The bound on `unit` stops at the last entry, so 1024 TiB is written
  // as "1024.0 TiB".
  for (value /= 1024; value >= 1024 && unit + 1 < std::size(kUnits); value /= 1024) ++unit;
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

Result<void> SyncFileSystem(const fs::path& path) {
  // syncfs takes a descriptor of anything on the file system; read access is enough.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return SystemError("open", path, errno);
  if (::syncfs(fd.get()) != 0) return SystemError("sync", path, errno);
  return {};
}

Result<void> CopyPlan::AddTree(const fs::path& from_root, const fs::path& dir,
                               const OpsOutput& out) {
  const fs::path base = dir.empty() ? from_root : from_root / dir;
  std::error_code error;
  const fs::file_status top = fs::symlink_status(base, error);
  if (!fs::exists(top)) return {};
  if (!fs::is_directory(top)) {
    out.warning(fmt::format("{} is not a folder; left out", base.string()));
    return {};
  }
  // With an empty `dir` the top folder is the target root itself, so it gets no item and Run does
  // not set its mode.
  if (!dir.empty()) {
    items_.push_back({.kind = CopyItem::Kind::kDirectory,
                      .path = dir,
                      .mode = static_cast<mode_t>(top.permissions())});
  }
  fs::recursive_directory_iterator it(base, error);
  for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
    // For the root /srv/data and the `dir` "files", the entry /srv/data/files/ab/x becomes
    // files/ab/x.
    const fs::path relative = dir / it->path().lexically_relative(base);
    std::error_code ignored;
    // An entry deleted since it was listed has the status "not found", fits none of the branches
    // and drops out without a warning.
    const fs::file_status status = it->symlink_status(ignored);
    const auto mode = static_cast<mode_t>(status.permissions());
    if (fs::is_symlink(status)) {
      items_.push_back({.kind = CopyItem::Kind::kSymlink, .path = relative});
    } else if (fs::is_directory(status)) {
      items_.push_back({.kind = CopyItem::Kind::kDirectory, .path = relative, .mode = mode});
    } else if (fs::is_regular_file(status)) {
      const auto size = static_cast<int64_t>(it->file_size(ignored));
      items_.push_back(
          {.kind = CopyItem::Kind::kFile, .path = relative, .size = size, .mode = mode});
    } else if (fs::exists(status)) {
      out.warning(fmt::format("{} is not a file, folder or link; left out", it->path().string()));
    }
  }
  // The loop also ends when a step of the walk fails; only this check tells a partial list from a
  // complete one.
  if (error) return SystemError("list", from_root / dir, error.value());
  return {};
}

Result<CopyOutcome> CopyPlan::Run(const fs::path& from_root, const fs::path& to_root,
                                  const OpsOutput& out) const {
  int64_t files = 0;
  int64_t bytes = 0;
  // The totals must be known before the first progress line; folders and links do not count
  // towards them.
  for (const CopyItem& item : items_) {
    if (item.kind != CopyItem::Kind::kFile) continue;
    ++files;
    bytes += item.size;
  }
  Progress progress(out, files, bytes);
  CopyOutcome outcome;
  for (const CopyItem& item : items_) {
    const fs::path from = from_root / item.path;
    const fs::path to = to_root / item.path;
    // Needed for items put in with Add, whose folders need not be in the plan.
    if (Result<void> made = MakeDirectories(to.parent_path()); !made) return made.error();
    switch (item.kind) {
      case CopyItem::Kind::kDirectory: {
        if (Result<void> made = MakeDirectories(to); !made) return made.error();
        ::chmod(to.c_str(), item.mode & 07777);
        continue;
      }
      case CopyItem::Kind::kSymlink: {
        std::error_code error;
        const fs::path target = fs::read_symlink(from, error);
        // A link that has gone is skipped without an entry in `vanished`, which lists files only.
        if (error == std::errc::no_such_file_or_directory) continue;
        if (!error) fs::create_symlink(target, to, error);
        if (error) return SystemError("copy link", from, error.value());
        continue;
      }
      case CopyItem::Kind::kFile:
        break;
    }
    // O_NOFOLLOW makes the open fail if the file was replaced by a link after planning, instead of
    // copying what the link points to.
    const UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!in.valid()) {
      if (errno != ENOENT) return SystemError("open", from, errno);
      outcome.vanished.push_back(item.path);
      progress.Done(item.size);
      continue;
    }
    struct stat st {};
    // Asked of the descriptor, not the path, so the check applies to the very file that is read
    // next; a folder now at this path would open but is refused here.
    if (::fstat(in.get(), &st) != 0) return SystemError("stat", from, errno);
    if (!S_ISREG(st.st_mode)) return SystemError("copy", from, EINVAL);
    const Result<int64_t> copied = CopyContents(in.get(), to, item.mode);
    if (!copied) return copied.error();
    ++outcome.files;
    // The outcome counts real bytes: a file planned with 100 and grown to 150 adds 150 here and
    // 100 to the progress.
    outcome.bytes += *copied;
    progress.Done(item.size);
  }
  return outcome;
}

}  // namespace stashly
