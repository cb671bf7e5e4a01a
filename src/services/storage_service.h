#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <sys/types.h>
#include <time.h>

#include "models/db_time.h"
#include "models/file_codes.h"
#include "models/upload_chunk.h"
#include "utils/codes.h"
#include "utils/result.h"
#include "utils/unique_fd.h"

namespace stashly {

class AppSettings;

// Where a stored file lies. Every path is relative to the data root and uses "/".
struct FilePathInfo {
  std::string Path;          // the file's directory, without a trailing "/"
  std::string Suffix;        // the file name's extension with its dot, or empty
  std::string Prefix;        // the file name without that extension
  std::string UUIDFileName;  // the (sanitised) file name inside Path; despite its name it is not
                             // the random identifier, which is Path's last element
  std::string SavePath;      // Path + "/" + the file name
};

// A stored file opened for reading, and its size when it was opened. The holder owns the
// descriptor.
struct FileReader {
  UniqueFd fd;
  int64_t size = 0;
};

// Puts a file's whole content at `destination`, a path that does not exist yet, creating the
// file with mode 0644 (subject to the file-creation mask). An Error carries the failure's text.
using FileWriter = std::function<Result<void>(const std::filesystem::path& destination)>;

// Length of a download key's validity period in Unix seconds; periods begin at its multiples.
inline constexpr int64_t kDownloadKeyPeriodSeconds = 1000000;

// The merged file of a chunked upload: its path including the data root, the SHA-256 of its
// content as 64 lower-case hex digits, and its size in bytes.
struct MergedFile {
  std::filesystem::path path;
  std::string hash;
  int64_t size = 0;
};

// Which file a descriptor had open when last looked at: a file that anyone removed, replaced or
// wrote to since differs in at least one of these.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  timespec modified{};

  // The stamp of the open file `fd`; one with size -1 when it cannot be read.
  static FileStamp Of(int fd);
  bool operator==(const FileStamp& other) const;
};

// The merged file of an upload as far as it was written ahead of the completion, while chunks
// arrive in order: chunks 0 to `next_index` - 1, `size` bytes, lie in the upload's merge
// temporary file, `digest` has seen them, and `stamp` is that file's as it was left.
struct MergeAhead {
  int64_t next_index = 0;
  int64_t size = 0;
  Sha256Stream digest;
  FileStamp stamp;
};

// Stores, opens and removes the files of shares below the data root, and makes download keys
// and links. Holds no state of its own beyond its configuration: any number of instances may
// exist, and every operation is thread-safe.
//
// Files are never left half-written under their final name: content goes to a hidden temporary
// name (".stashly-<32 hex>.tmp") in the target's directory, is flushed to disk and then renamed
// over the target; the folder is then flushed too, so a file that was reported stored survives a
// power cut. Temporary names are short whatever the target's name, so a name of the longest
// length that file systems accept (255 bytes) can be stored. A crash leaves at most a temporary
// file, which the leftover sweep removes. Directories are created with mode 0755 (subject to the
// file-creation mask).
class StorageService {
 public:
  using Clock = std::function<Instant()>;

  // `settings` is shared and must outlive this object; `data_root` is the directory that every
  // stored path is relative to; `now` is a seam for tests.
  StorageService(const AppSettings& settings, std::filesystem::path data_root,
                 Clock now = std::chrono::system_clock::now);

  // Writes `content` to `save_path` (relative to the data root), creating missing directories
  // and replacing a file of that name. Returns the first failure, in the words of the system
  // call that failed.
  Result<void> SaveFile(std::string_view content, std::string_view save_path) const;

  // As SaveFile, for content that `write` puts in place without this process holding it in
  // memory (such as by renaming or copying a file). `write` receives the temporary path; when it
  // fails, whatever it left there is removed and its error returned.
  Result<void> SaveFileWith(std::string_view save_path, const FileWriter& write) const;

  // Removes the stored file of `record` (FullFilePath below the data root). A record without a
  // file (empty UUIDFileName, as for a text share) removes nothing. Failures are ignored; the
  // directory that held the file stays.
  void DeleteFile(const FileCodes& record) const;

  // Opens the regular file at `path` (relative to the data root) for reading and reports its
  // size. An Error when it cannot be opened, is not a regular file, or its size cannot be read.
  Result<FileReader> GetFileReader(std::string_view path) const;

  // The download key of `record` for the current period (Unix seconds /
  // kDownloadKeyPeriodSeconds): 64 lower-case hex digits, made with the download secret
  // (AppSettings::DownloadSecret), never with the administrator password. The first half
  // authenticates the code and the period, the second also the record's identity (its id and
  // stored file), so a key serves only the share it was made for: not one that later holds the
  // same code. Each half is the first 16 bytes of an HMAC-SHA-256.
  std::string GetSelectToken(const FileCodes& record) const;

  // Whether `key` was made in the current period for a share with `code`: a key that is not was
  // forged or is out of date. Compared in constant time.
  bool IsSelectTokenForCode(std::string_view key, std::string_view code) const;
  // Whether `key` is the current download key of `record` itself. Compared in constant time.
  bool IsSelectTokenFor(std::string_view key, const FileCodes& record) const;

  // "/share/download?key=<GetSelectToken(record)>&code=<record.Code>".
  std::string GetFileUrl(const FileCodes& record) const;

  // The chunk directory of upload `upload_id` whose merged file goes to `save_path`: the data
  // root joined with the save path's directory, "chunks" and the upload id. The upload id names
  // a directory and must be one that this system drew.
  std::filesystem::path getChunkDir(std::string_view upload_id, std::string_view save_path) const;

  // Stores chunk `index` of an upload as "<index>.part" in its chunk directory, creating missing
  // directories and replacing an earlier file of that index. The file appears under its name
  // only when complete. Chunks are not flushed to the disk one by one: the merge flushes the
  // merged file. Returns the first failure.
  Result<void> SaveChunk(std::string_view upload_id, int64_t index, std::string_view content,
                         std::string_view save_path) const;
  // As SaveChunk, for content that `write` puts at the temporary path it is given (such as by
  // renaming an uploaded temporary file).
  Result<void> SaveChunkWith(std::string_view upload_id, int64_t index, const FileWriter& write,
                             std::string_view save_path) const;

  // Concatenates chunk files 0 to `session.TotalChunks` - 1 into the merged file at `save_path`,
  // computing its digest in the same pass: the content goes to MergeTempPath beside the target,
  // is flushed to the disk and renamed over the target, and the folder is flushed, so the target
  // appears only complete and stays. A missing or unreadable chunk, or a failed write, flush or
  // rename, is the error; the temporary file is then removed. The chunk files stay (see
  // CleanChunks). Callers must not run two merges of one upload at the same time.
  //
  // Given `ahead` whose temporary file is still as it left it, the merge continues from there
  // instead: only the chunks from `ahead->next_index` on are read, and the digest is `ahead`'s.
  // Otherwise (no file, or one changed by anyone else) it starts over.
  Result<MergedFile> MergeChunks(std::string_view upload_id, const UploadChunk& session,
                                 std::string_view save_path, MergeAhead* ahead = nullptr) const;

  // Appends chunk `ahead.next_index` of the upload to its merge temporary file, which it
  // creates afresh for chunk 0, hashes it into `ahead`, and starts writing it to the disk (the
  // merge flushes). Answers false when it could not: the temporary file is not as `ahead` left
  // it (before or after the write), the chunk cannot be read, or a write failed (the temporary
  // file is then removed). `ahead` is then of no further use, and the merge starts over without
  // it.
  bool MergeNextChunk(std::string_view upload_id, std::string_view save_path,
                      MergeAhead& ahead) const;

  // Removes the chunk directory of the upload with everything in it, then its parent "chunks"
  // directory when that is left empty, and the upload's merge temporary file. Failures are
  // ignored.
  void CleanChunks(std::string_view upload_id, std::string_view save_path) const;

  // The local folder: the data root joined with "local".
  std::filesystem::path GetLocalDir() const { return data_root_ / "local"; }

  const std::filesystem::path& data_root() const { return data_root_; }

 private:
  // `relative` below the data root; leading "/" are ignored, so no record can name a path
  // outside by starting with one.
  std::filesystem::path resolve(std::string_view relative) const;
  // The current download-key period.
  int64_t keyPeriod() const;
  // The two halves of a download key, in hex.
  std::string codeTag(std::string_view code, int64_t period) const;
  std::string recordTag(const FileCodes& record, int64_t period) const;

  const AppSettings& settings_;
  const std::filesystem::path data_root_;
  const Clock now_;
};

// Temporary files of the storage: ".stashly-<32 hex>.tmp" while a file or chunk is written,
// ".stashly-<upload id>.merging" while an upload is merged.
inline constexpr std::string_view kTempFilePrefix = ".stashly-";
inline constexpr std::string_view kWriteTempSuffix = ".tmp";
inline constexpr std::string_view kMergeTempSuffix = ".merging";

// The name of chunk `index` of an upload in its chunk directory: "<index>.part".
std::string ChunkFileName(int64_t index);

// The temporary file of the merge of upload `upload_id` whose target lies in `dir`: one per
// upload, so a later attempt overwrites what a failed one left.
std::filesystem::path MergeTempPath(const std::filesystem::path& dir, std::string_view upload_id);

// Whether a file name is one of the storage's temporary names (a write's or a merge's).
bool IsTempFileName(std::string_view name);

// A FileWriter that writes `content`, which must outlive it, to a new file (mode 0644, subject
// to the file-creation mask) without flushing it to the disk.
FileWriter WriteBytes(std::string_view content);

// Copies everything from the current position of `source_fd` to its end into a new file at
// `destination` (mode 0644, subject to the file-creation mask), through the kernel where it can
// and otherwise through a small buffer: the content is never held in memory as a whole. On
// failure the partly written destination is left for the caller to remove.
Result<void> CopyFileContents(int source_fd, const std::filesystem::path& destination);

}  // namespace stashly
