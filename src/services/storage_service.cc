/*
 * Stores files below one data root, joins uploaded chunks into a file, and makes and checks
 * download keys. Content is first written to a temporary file in the target's folder and then
 * renamed, so a reader of the target name never meets a half-written file. Chunks go to a folder
 * of their upload; MergeNextChunk can append them one at a time to a merge temporary file, and
 * MergeChunks takes that file over or starts again, then flushes and renames it. CleanChunks
 * removes what the upload leaves behind. The keys are computed from the record, the secret and the
 * time, so none is stored.
 */
#include "services/storage_service.h"

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/app_settings.h"
#include "utils/codes.h"
#include "utils/crash_point.h"
#include "utils/file_util.h"

namespace stashly {
namespace {

namespace fs = std::filesystem;

// Attempts at creating a directory and the temporary file in it; see SaveFileWith.
constexpr int kMaxSaveAttempts = 3;
constexpr size_t kCopyBufferBytes = 256 << 10;
// Bytes of each half of a download key: 128 bits each.
constexpr size_t kTagBytes = 16;

// A length-prefixed field of an authenticated text, so that no two field lists give one text.
std::string Field(std::string_view value) {
  // "ab" gives "2:ab". The fields "1", "23" give "1:12:23" while "12", "3" give "2:121:3", where
  // plain joining would give "123" for both.
  return std::to_string(value.size()) + ":" + std::string(value);
}

// Compares two texts in a time that does not depend on where they differ.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  // The differences are gathered over the whole length instead of returning at the first one.
  for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

UniqueFd CreateFile(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

// Flushes what was written through `fd` to the disk and closes it; answers 0 or the errno of
// the flush, which is where a delayed write error shows.
int SyncAndClose(UniqueFd& fd) {
  // errno is read before the close, which could change it.
  const int err = ::fdatasync(fd.get()) == 0 ? 0 : errno;
  fd.reset();
  return err;
}

// Flushes the content of the file at `path` to the disk; answers 0 or an errno.
int SyncFile(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  return ::fdatasync(fd.get()) == 0 ? 0 : errno;
}

// Flushes the entries of `dir` and of each of its ancestors up to `root` to the disk, so that a
// file renamed into `dir`, and the folders made for it, survive a power cut. Answers 0 or an
// errno. Folders that did not change cost next to nothing.
int SyncDirectories(const fs::path& dir, const fs::path& root) {
  // With root "/data" and dir "/data/share/x", this flushes "/data/share/x", "/data/share" and
  // "/data", then stops. Both paths are normalised so that the comparison with `stop` works on
  // equal spellings.
  const fs::path stop = root.lexically_normal();
  for (fs::path at = dir.lexically_normal(); !at.empty(); at = at.parent_path()) {
    const UniqueFd fd(::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return errno;
    if (::fsync(fd.get()) != 0) return errno;
    // "/" is its own parent, so without the second test a path outside `root` would loop forever
    // there.
    if (at == stop || at == at.parent_path()) break;
  }
  return 0;
}

// A file's content mapped read-only into memory, unmapped on destruction.
class MappedFile {
 public:
  MappedFile(void* data, size_t size) : data_(data), size_(size) {}
  // The source is left with a null pointer, so that only one object unmaps the memory.
  MappedFile(MappedFile&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }

  // The view points into the mapping and must not be used after this object is gone.
  std::string_view bytes() const {
    return data_ == nullptr ? std::string_view()
                            : std::string_view(static_cast<const char*>(data_), size_);
  }

 private:
  void* data_;
  size_t size_;
};

// Maps the whole regular file at `path`; an empty file maps to no bytes.
Result<MappedFile> MapFile(const fs::path& path) {
  // The descriptor closes on return; a mapping stays valid without it.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return SystemError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return SystemError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return SystemError("open", path, EINVAL);
  // mmap() refuses a length of zero, so an empty file is answered without a mapping.
  if (st.st_size == 0) return MappedFile(nullptr, 0);
  void* data =
      ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (data == MAP_FAILED) return SystemError("mmap", path, errno);
  ::madvise(data, static_cast<size_t>(st.st_size), MADV_SEQUENTIAL);
  return MappedFile(data, static_cast<size_t>(st.st_size));
}

void RemoveQuietly(const fs::path& path) { static_cast<void>(::unlink(path.c_str())); }

// Copies through a buffer; answers 0 or an errno.
int CopyByBuffer(int from, int to) {
  std::vector<char> buffer(kCopyBufferBytes);
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // read() may return less than the buffer holds, so only the `n` bytes just read are written.
    if (const int err = WriteAll(to, std::string_view(buffer.data(), static_cast<size_t>(n)));
        err != 0) {
      return err;
    }
  }
}

}  // namespace

StorageService::StorageService(const AppSettings& settings, fs::path data_root, Clock now)
    : settings_(settings), data_root_(std::move(data_root)), now_(std::move(now)) {}

// Joining a path with an absolute one discards the left side, so leading slashes are dropped
// first: "/share/a" becomes "share/a" below the data root. An empty path, or one of slashes alone,
// gives the root itself.
fs::path StorageService::resolve(std::string_view relative) const {
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  return relative.empty() ? data_root_ : data_root_ / fs::path(relative);
}

Result<void> StorageService::SaveFile(std::string_view content, std::string_view save_path) const {
  return SaveFileWith(save_path, [content](const fs::path& destination) -> Result<void> {
    UniqueFd fd = CreateFile(destination);
    if (!fd.valid()) return SystemError("open", destination, errno);
    if (const int err = WriteAll(fd.get(), content); err != 0) {
      return SystemError("write", destination, err);
    }
    if (const int err = SyncAndClose(fd); err != 0) {
      return SystemError("sync", destination, err);
    }
    return {};
  });
}

// Lets `write` fill a temporary file beside the target, then flushes it, renames it and flushes
// the folders. The temporary file shares the target's folder because rename() works only within
// one file system. `write` may be called up to kMaxSaveAttempts times, so it must be able to start
// again from nothing.
Result<void> StorageService::SaveFileWith(std::string_view save_path,
                                          const FileWriter& write) const {
  // The system calls take C strings, which would end at the NUL and name another file.
  if (save_path.find('\0') != std::string_view::npos) {
    return Error{"invalid file path: it holds a NUL character"};
  }
  const fs::path target = resolve(save_path);
  const fs::path dir = target.parent_path();
  // Each pass makes the folder again and picks a new temporary name. Only a failed write whose
  // folder has vanished leads to another pass; other failures are returned at once.
  for (int attempt = 1;; ++attempt) {
    if (Result<void> made = MakeDirectories(dir); !made) return made.error();
    const fs::path temp =
        dir / (std::string(kTempFilePrefix) + UUID() + std::string(kWriteTempSuffix));
    if (Result<void> written = write(temp); !written) {
      RemoveQuietly(temp);
      // The empty-folder sweep may remove a fresh directory before the file lands in it.
      if (attempt < kMaxSaveAttempts && !IsDirectory(dir)) continue;
      return written;
    }
    CrashPoint("storage.write");
    // `write` need not have flushed its data (WriteBytes does not). The content must reach the
    // disk before the rename, or a power cut could leave the target name on an incomplete file.
    if (const int err = SyncFile(temp); err != 0) {
      RemoveQuietly(temp);
      return SystemError("sync", temp, err);
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      // Kept now, since the unlink in RemoveQuietly may overwrite errno.
      const int err = errno;
      RemoveQuietly(temp);
      return SystemError("rename", target, err);
    }
    // The rename has already happened, so on failure it is the target that is removed: the caller
    // is told the save failed and no file should remain under that name.
    if (const int err = SyncDirectories(dir, data_root_); err != 0) {
      RemoveQuietly(target);
      return SystemError("sync", dir, err);
    }
    return {};
  }
}

// Does nothing for a record without a UUIDFileName. The result of the unlink is dropped, so a file
// that is already gone is no error.
void StorageService::DeleteFile(const FileCodes& record) const {
  if (record.UUIDFileName.empty()) return;
  RemoveQuietly(resolve(record.FullFilePath()));
}

Result<FileReader> StorageService::GetFileReader(std::string_view path) const {
  const fs::path full = resolve(path);
  if (path.find('\0') != std::string_view::npos) return SystemError("open", full, ENOENT);
  UniqueFd fd(::open(full.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return SystemError("open", full, errno);
  struct stat st {};
  // Type and size are read from the open descriptor, not the path, so they belong to the file that
  // will be read even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return SystemError("stat", full, errno);
  if (!S_ISREG(st.st_mode)) {
    return SystemError("open", full, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  }
  return FileReader{.fd = std::move(fd), .size = static_cast<int64_t>(st.st_size)};
}

// The number of whole periods since the Unix epoch. It changes only at a period's boundary, so
// keys made within one period for the same record are equal.
int64_t StorageService::keyPeriod() const {
  return std::chrono::floor<std::chrono::seconds>(now_()).time_since_epoch().count() /
         kDownloadKeyPeriodSeconds;
}

// For code "123" in period 7 the signed text is "code3:1231:7". The first kTagBytes bytes of the
// HMAC are kept, which makes 32 hexadecimal digits.
std::string StorageService::codeTag(std::string_view code, int64_t period) const {
  const std::string text = "code" + Field(code) + Field(std::to_string(period));
  return HexLower(HmacSHA256(settings_.DownloadSecret(), text).substr(0, kTagBytes));
}

std::string StorageService::recordTag(const FileCodes& record, int64_t period) const {
  // The leading word differs from the one in codeTag, so a tag of one kind is not made from the
  // text of the other. ID and path tie the tag to this record: another record under the same code
  // gets another tag.
  const std::string text = "record" + Field(record.Code) + Field(std::to_string(period)) +
                           Field(std::to_string(record.ID)) + Field(record.FullFilePath());
  return HexLower(HmacSHA256(settings_.DownloadSecret(), text).substr(0, kTagBytes));
}

// The code's tag followed by the record's, 64 digits in all. Both use one reading of the clock, so
// a period that ends in between cannot split the key.
std::string StorageService::GetSelectToken(const FileCodes& record) const {
  const int64_t period = keyPeriod();
  return codeTag(record.Code, period) + recordTag(record, period);
}

// Checks only the first half of the key, which needs the code but no record. A key shorter than 32
// digits fails on its length. Passing here does not prove the second half; IsSelectTokenFor does
// that.
bool StorageService::IsSelectTokenForCode(std::string_view key, std::string_view code) const {
  return SameText(key.substr(0, 2 * kTagBytes), codeTag(code, keyPeriod()));
}

// Computes the key anew for the current period and compares it whole, so a key stops matching when
// the period it was made in ends.
bool StorageService::IsSelectTokenFor(std::string_view key, const FileCodes& record) const {
  return SameText(key, GetSelectToken(record));
}

std::string StorageService::GetFileUrl(const FileCodes& record) const {
  return "/share/download?key=" + GetSelectToken(record) + "&code=" + record.Code;
}

// For "share/x/a.bin" and upload "u1" this is "share/x/chunks/u1" below the data root. Saving,
// merging and cleaning all find the chunks through this function, so they must be given the same
// `save_path`.
fs::path StorageService::getChunkDir(std::string_view upload_id, std::string_view save_path) const {
  const size_t slash = save_path.rfind('/');
  const std::string_view dir =
      slash == std::string_view::npos || slash == 0 ? save_path : save_path.substr(0, slash);
  return resolve(dir) / "chunks" / fs::path(upload_id);
}

Result<void> StorageService::SaveChunk(std::string_view upload_id, int64_t index,
                                       std::string_view content, std::string_view save_path) const {
  return SaveChunkWith(upload_id, index, WriteBytes(content), save_path);
}

// Works like SaveFileWith, but without flushing: chunks are only the input of a merge, and the
// merged file is flushed. The rename lets a chunk sent twice replace the earlier one whole.
Result<void> StorageService::SaveChunkWith(std::string_view upload_id, int64_t index,
                                           const FileWriter& write,
                                           std::string_view save_path) const {
  const fs::path dir = getChunkDir(upload_id, save_path);
  const fs::path target = dir / ChunkFileName(index);
  for (int attempt = 1;; ++attempt) {
    if (Result<void> made = MakeDirectories(dir); !made) return made.error();
    const fs::path temp =
        dir / (std::string(kTempFilePrefix) + UUID() + std::string(kWriteTempSuffix));
    if (Result<void> written = write(temp); !written) {
      RemoveQuietly(temp);
      // The empty-folder sweep may remove a fresh directory before the file lands in it.
      if (attempt < kMaxSaveAttempts && !IsDirectory(dir)) continue;
      return written;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      const int err = errno;
      RemoveQuietly(temp);
      return SystemError("rename", target, err);
    }
    return {};
  }
}

// Identifies a file and its state: device and inode say which file it is, size and modification
// time whether it was written since. A failed fstat() gives a default stamp.
FileStamp FileStamp::Of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return FileStamp{};
  return FileStamp{
      .device = st.st_dev, .inode = st.st_ino, .size = st.st_size, .modified = st.st_mtim};
}

bool FileStamp::operator==(const FileStamp& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

namespace {

// Appends `bytes` at `offset` of `out` and adds them to `digest`, piece by piece while each piece
// is in the processor's cache, and starts writing them to the disk. Answers 0 or an errno.
int AppendHashed(int out, off_t offset, std::string_view bytes, Sha256Stream& digest) {
  constexpr size_t kPiece = 256 << 10;
  // The merge file may have been opened just now, with its position at 0, so the place to append
  // is set explicitly.
  if (::lseek(out, offset, SEEK_SET) < 0) return errno;
  for (size_t at = 0; at < bytes.size(); at += kPiece) {
    const std::string_view piece = bytes.substr(at, kPiece);
    // The digest takes the piece before the write is known to succeed. After an error it may be
    // ahead of the file, so the pair must not be continued.
    digest.Update(piece);
    if (const int err = WriteAll(out, piece); err != 0) return err;
  }
  CrashPoint("merge.write");
  // Start writing now, so that the final flush waits for little.
  if (!bytes.empty()) {
    // Only starts the writing and promises nothing about the disk, so its result is ignored;
    // SyncAndClose does the flush that counts.
    static_cast<void>(
        ::sync_file_range(out, offset, static_cast<off_t>(bytes.size()), SYNC_FILE_RANGE_WRITE));
  }
  return 0;
}

// The merge temporary file `temp` opened for writing, if it is still as `stamp` says its merge
// left it; an invalid descriptor otherwise.
UniqueFd OpenAsLeft(const fs::path& temp, const FileStamp& stamp) {
  UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CLOEXEC));
  if (out.valid() && !(FileStamp::Of(out.get()) == stamp)) out.reset();
  return out;
}

}  // namespace

// Appends the chunk numbered `ahead.next_index` and moves `ahead` past it. With chunks of 5 and 3
// bytes, the first call leaves next_index 1 and size 5, the second 2 and 8. After a false answer
// `ahead` may no longer match the file, so the caller should drop it; MergeChunks can still do the
// whole merge.
bool StorageService::MergeNextChunk(std::string_view upload_id, std::string_view save_path,
                                    MergeAhead& ahead) const {
  const fs::path target = resolve(save_path);
  const fs::path dir = target.parent_path();
  const fs::path temp = MergeTempPath(dir, upload_id);
  UniqueFd out;
  // The first chunk starts an empty file. Later ones need the file exactly as the previous call
  // left it, since the digest covers those bytes and no others.
  if (ahead.next_index == 0) {
    if (!MakeDirectories(dir)) return false;
    out = UniqueFd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  } else {
    out = OpenAsLeft(temp, ahead.stamp);
  }
  if (!out.valid()) return false;
  const Result<MappedFile> chunk =
      MapFile(getChunkDir(upload_id, save_path) / ChunkFileName(ahead.next_index));
  // A chunk that is not there yet ends the call here, with `ahead` unchanged.
  if (!chunk) return false;
  const std::string_view bytes = chunk->bytes();
  if (AppendHashed(out.get(), static_cast<off_t>(ahead.size), bytes, ahead.digest) != 0) {
    RemoveQuietly(temp);  // a full disk, say: give the space back
    return false;
  }
  ahead.next_index += 1;
  ahead.size += static_cast<int64_t>(bytes.size());
  // Taken after the write, so that the next OpenAsLeft compares with the new size and time.
  ahead.stamp = FileStamp::Of(out.get());
  return ahead.stamp.size == ahead.size;
}

// Joins chunks 0 to TotalChunks - 1 in order and answers the path, SHA-256 and size of the result.
// A usable `ahead` is continued: with 4 chunks and next_index 3, only chunk 3 is still read. Its
// digest is advanced in place, so `ahead` is spent afterwards.
Result<MergedFile> StorageService::MergeChunks(std::string_view upload_id,
                                               const UploadChunk& session,
                                               std::string_view save_path,
                                               MergeAhead* ahead) const {
  const fs::path target = resolve(save_path);
  const fs::path dir = target.parent_path();
  if (Result<void> made = MakeDirectories(dir); !made) return made.error();
  const fs::path temp = MergeTempPath(dir, upload_id);
  UniqueFd out;
  Sha256Stream fresh;
  Sha256Stream* digest = &fresh;
  int64_t first = 0;
  off_t written = 0;
  // A merge that already holds more chunks than the session has cannot be continued. One that
  // holds exactly all of them can: the loop below then does nothing, and only the flush and the
  // rename remain.
  if (ahead != nullptr && ahead->next_index <= session.TotalChunks) {
    out = OpenAsLeft(temp, ahead->stamp);
    if (out.valid()) {
      digest = &ahead->digest;
      first = ahead->next_index;
      written = static_cast<off_t>(ahead->size);
    }
  }
  // No merge to continue, or its file has changed: start from chunk 0 with an empty file and the
  // fresh digest.
  if (!out.valid()) {
    out = UniqueFd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!out.valid()) return SystemError("open", temp, errno);
  }
  // For failures up to the rename, while the temporary file still has its own name. After the
  // rename the target has to be removed instead.
  const auto fail = [&](Error error) -> Result<MergedFile> {
    out.reset();
    RemoveQuietly(temp);
    return error;
  };

  const fs::path chunk_dir = getChunkDir(upload_id, save_path);
  for (int64_t i = first; i < session.TotalChunks; ++i) {
    const fs::path part = chunk_dir / ChunkFileName(i);
    const Result<MappedFile> chunk = MapFile(part);
    if (!chunk) return fail(chunk.error());
    const std::string_view bytes = chunk->bytes();
    if (const int err = AppendHashed(out.get(), written, bytes, *digest); err != 0) {
      return fail(SystemError("write", temp, err));
    }
    written += static_cast<off_t>(bytes.size());
  }
  // Flushed before the rename, so that the target name never stands for content that is not on the
  // disk.
  if (const int err = SyncAndClose(out); err != 0) return fail(SystemError("sync", temp, err));
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return fail(SystemError("rename", target, errno));
  }
  if (const int err = SyncDirectories(dir, data_root_); err != 0) {
    RemoveQuietly(target);
    return SystemError("sync", dir, err);
  }
  return MergedFile{.path = target, .hash = digest->HexDigest(), .size = written};
}

// Removes the upload's chunks and its merge temporary file, ignoring errors. After a successful
// merge the temporary file has been renamed, so there is none to remove; after an abandoned upload
// this is what frees it.
void StorageService::CleanChunks(std::string_view upload_id, std::string_view save_path) const {
  const fs::path dir = getChunkDir(upload_id, save_path);
  std::error_code ignored;
  if (IsDirectory(dir)) fs::remove_all(dir, ignored);
  const fs::path chunks = dir.parent_path();
  // Uploads into the same folder share "chunks", so it goes only when empty. The removal is not
  // recursive: if another upload adds its folder after the check, it fails and the folder stays.
  if (IsDirectory(chunks) && IsDirectoryEmpty(chunks)) fs::remove(chunks, ignored);
  RemoveQuietly(MergeTempPath(resolve(save_path).parent_path(), upload_id));
}

// Numbers are not padded, so "10.part" sorts before "2.part"; the merge counts through the indexes
// instead of listing the folder.
std::string ChunkFileName(int64_t index) { return std::to_string(index) + ".part"; }

// The name follows from the upload id, without a random part, so that MergeChunks and CleanChunks
// find the file MergeNextChunk left.
fs::path MergeTempPath(const fs::path& dir, std::string_view upload_id) {
  return dir /
         (std::string(kTempFilePrefix) + std::string(upload_id) + std::string(kMergeTempSuffix));
}

// Save temporaries must match both prefix and suffix; merge temporaries are known by their suffix
// alone.
bool IsTempFileName(std::string_view name) {
  return (name.starts_with(kTempFilePrefix) && name.ends_with(kWriteTempSuffix)) ||
         name.ends_with(kMergeTempSuffix);
}

// The writer keeps a view, not a copy, so the bytes must outlive it. It does not flush.
FileWriter WriteBytes(std::string_view content) {
  return [content](const fs::path& destination) -> Result<void> {
    UniqueFd fd = CreateFile(destination);
    if (!fd.valid()) return SystemError("open", destination, errno);
    if (const int err = WriteAll(fd.get(), content); err != 0) {
      return SystemError("write", destination, err);
    }
    return {};
  };
}

// Copies from the current position of `source_fd` to its end and leaves the descriptor open, with
// its position moved. The destination is emptied first and flushed before success is reported.
Result<void> CopyFileContents(int source_fd, const fs::path& destination) {
  UniqueFd to = CreateFile(destination);
  if (!to.valid()) return SystemError("open", destination, errno);
  for (;;) {
    // One call may copy less than the 1 GiB asked for, so it is repeated until it answers 0, the
    // end of the source. Null offsets make the kernel use and advance both file positions.
    const ssize_t n = ::copy_file_range(source_fd, nullptr, to.get(), nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) break;
    if (errno == EINTR) continue;
    // Not possible between these two files (another file system, an old kernel, a special
    // file): copy what is left by hand. The file positions have moved past what was copied.
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
      if (const int err = CopyByBuffer(source_fd, to.get()); err != 0) {
        return SystemError("copy to", destination, err);
      }
      break;
    }
    return SystemError("copy to", destination, errno);
  }
  if (const int err = SyncAndClose(to); err != 0) {
    return SystemError("sync", destination, err);
  }
  return {};
}

}  // namespace stashly
