#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/upload_chunk.h"
#include "services/file_service.h"
#include "services/merge_ahead_table.h"
#include "services/storage_service.h"
#include "utils/keyed_mutex.h"
#include "utils/result.h"

namespace stashly {

class AppSettings;
class Database;
class DiskReserve;

// The content of one uploaded chunk: its length, a way to compute its SHA-256 (64 lower-case hex
// digits; an Error when the content cannot be read), and a way to put it at a path of the
// storage's choosing. The digest is asked for only once the chunk passed every check, so a
// refused chunk is never read.
struct ChunkContent {
  int64_t size = 0;
  std::function<Result<std::string>()> digest;
  FileWriter move_to;
};

// An upload session as the opening answers it.
struct UploadSession {
  std::string upload_id;
  int64_t chunk_size = 0;
  int64_t total_chunks = 0;
  // The indexes stored so far: an empty list for a new session, none at all for a resumed one
  // that has none yet (the API tells the two apart: [] and null).
  std::optional<std::vector<int64_t>> uploaded_chunks;
};

// A chunk as stored: its SHA-256, and whether it had been stored before (then nothing changed).
struct StoredChunk {
  std::string chunk_hash;
  bool skipped = false;
};

// The state of an upload session.
struct UploadStatus {
  std::string upload_id;
  std::string file_name;
  int64_t file_size = 0;
  int64_t chunk_size = 0;
  int64_t total_chunks = 0;
  std::vector<int64_t> uploaded_chunks;  // in the order the database lists them
  double progress = 0;                   // percent; 100 for an upload of no chunks
};

// The refusal of a chunk longer than its session's chunk size.
std::string ChunkTooLargeMessage(int64_t chunk_size, int64_t actual);

// Chunked, resumable uploads: opens or resumes upload sessions, stores chunks, reports progress,
// cancels, and completes an upload into a file share. State lives in the `uploadchunk` table and
// the session's chunk directory. Holds references to the shared database, settings, storage
// and share service, which must outlive it. Thread-safe: operations on one upload that change
// it (chunk, cancel, completion, the removal of a stale session) take that upload's lock in the
// shared table of upload locks, so a chunk index gets one row, two completions never merge at
// once (a second one waits and then finds the session gone), and a session is never removed
// while a chunk of it is being stored.
//
// A session keeps one directory for its whole life: the date part of its paths comes from the
// session's created_at.
//
// Error kinds: kNotFound for an upload id that names no session, kInvalidInput, kTooLarge and
// kRefused for what a request asks, kConflict when no retrieval code is left, kUnavailable when
// the database or the disk fails.
class ChunkService {
 public:
  // Runs a task later, on a thread of its own choosing.
  using Runner = std::function<void(std::function<void()>)>;

  // `uploads` is the one table of upload locks of the process, and `ahead` the one table of
  // merges ahead of completion, both shared by every ChunkService. A merge ahead writes only
  // while `disk` (when given) has room for a chunk more. `merge_later` (when given) runs the
  // merges ahead once a chunk is stored, so that the chunk is answered without waiting for them
  // (the client sends its next chunk meanwhile); without it they run inside UploadChunk. It may
  // drop a task that has not started (when the process stops): the completion then merges what
  // is left.
  ChunkService(Database& db, const AppSettings& settings, StorageService& storage,
               FileService& files, KeyedMutex& uploads, MergeAheadTable& ahead,
               const DiskReserve* disk = nullptr, Runner merge_later = {});

  // Opens a session for the file, or answers the unfinished one with the same hash, size and
  // name (with its own chunk size and count, and the indexes stored so far: null when none).
  // Refuses a chunk size of 0 or less, sizes whose chunk count leaves the 64-bit range, and a
  // whole-chunk space over `uploadSize`; stores nothing then. `existed` is always false.
  Result<UploadSession> InitChunkUpload(std::string_view file_name, int64_t chunk_size,
                                        int64_t file_size, std::string_view file_hash);

  // The chunk size declared by the session of `upload_id`, once the first checks of UploadChunk
  // pass (session, then index, with its messages), so that the endpoint can bound a chunk's
  // body before reading it. Changes nothing; UploadChunk checks again.
  Result<int64_t> PrepareChunk(std::string_view upload_id, int64_t index) const;

  // The file size declared when the session of `upload_id` was opened; "上传会话不存在" when
  // there is no such session.
  Result<int64_t> DeclaredFileSize(std::string_view upload_id) const;

  // Stores chunk `index` unless it is stored already (then answers its stored hash and
  // `skipped`). The checks run in order: session, index, length, cumulative size; only then is
  // the digest computed (its Error is answered as it is) and the chunk stored.
  Result<StoredChunk> UploadChunk(std::string_view upload_id, int64_t index,
                                  const ChunkContent& content);
  // The same for bytes held in memory.
  Result<StoredChunk> UploadChunk(std::string_view upload_id, int64_t index,
                                  std::string_view bytes);

  // Removes the session's chunk files, a merged file no share holds, and all its rows.
  Result<void> CancelUpload(std::string_view upload_id);

  // Removes the session of `upload_id` as CancelUpload does when it was created before
  // `cutoff`, under the upload's lock; answers whether it did. A session that is gone or younger
  // stays as it is.
  bool DiscardStaleSession(std::string_view upload_id, Instant cutoff);

  // The session's declaration, stored indexes and progress in percent (100 for 0 chunks).
  Result<UploadStatus> GetUploadStatus(std::string_view upload_id);

  // Merges the chunks into the share's file, then inserts the share record (whose size is the
  // merged file's) and removes the session's rows in one transaction; answers `code` and `name`.
  // An expiry that is refused changes nothing. A chunk whose file is missing is forgotten (file
  // and row) and the completion refused with "分片不完整", so that a resumed upload lists it as
  // missing. Chunks that do not add up to the declared file size are refused
  // ("文件大小与声明不符: ..."): the chunks of a wrong length are forgotten the same way, and the
  // others stay. A failed merge (the server's: a full disk, say) keeps chunks and rows for
  // another attempt and answers the failure's reason without its path; a failed insert of the
  // record removes the merged file and keeps the chunks too.
  Result<ShareAnswer> CompleteUpload(std::string_view upload_id, int64_t expire_value,
                                     std::string_view expire_style);

 private:
  Result<stashly::UploadChunk> findSession(std::string_view upload_id) const;
  // The session's path parts, from its file name, id and creation date.
  FilePathInfo pathOf(const stashly::UploadChunk& session) const;
  // Refuses the completion when the chunk files' lengths do not add up to the declared file
  // size, forgetting (file and row) each chunk whose length differs from what its index should
  // hold. A missing chunk file is left for the merge to report.
  Result<void> checkChunkSizes(const stashly::UploadChunk& session, const FilePathInfo& path);
  // Forgets the chunks `indexes`: their files in `chunk_dir` and their rows.
  void forgetChunks(const stashly::UploadChunk& session, const std::filesystem::path& chunk_dir,
                    const std::vector<int64_t>& indexes);
  // Removes the chunk files, a merged file that no share holds, and every row of the upload.
  void discard(const stashly::UploadChunk& session, const FilePathInfo& path);
  // Merges ahead of the completion, with the upload's locks held, after a chunk was stored and
  // recorded: appends the chunks that follow what is merged so far while they are stored, a few
  // per call, so that no call runs a long catch-up. A merge starts only when `may_start` (chunk
  // 0 was among the chunks just stored). Best effort: a merge that cannot go on, or never
  // started here (another process stored chunk 0), is left to the completion, which merges in
  // full.
  void mergeAhead(const stashly::UploadChunk& session, const FilePathInfo& path, bool may_start);
  // Has merge_later_ merge ahead after chunk `stored` of `upload_id` was stored: one waiting task
  // per upload, which takes up every chunk stored until it starts.
  void scheduleMergeAhead(std::string_view upload_id, int64_t stored);
  // The task of scheduleMergeAhead: merges ahead under the upload's locks while its session
  // lasts, starting a merge only when `from_start` (chunk 0 was among the chunks it takes up).
  void mergeAheadLater(const std::string& upload_id, bool from_start);

  Database& db_;
  const AppSettings& settings_;
  StorageService& storage_;
  FileService& files_;
  KeyedMutex& uploads_;     // one lock per upload id; shared
  MergeAheadTable& ahead_;  // shared
  const DiskReserve* const disk_;
  const Runner merge_later_;
  std::mutex scheduled_mu_;
  // The uploads whose merge task waits to start, and whether chunk 0 is among the chunks it
  // takes up; guarded by scheduled_mu_.
  std::map<std::string, bool, std::less<>> scheduled_;
};

}  // namespace stashly
