/*
 * Carries an upload from its opening to a finished share, keeping its state as database rows
 * beside a directory of chunk files. Opening writes a session row, each chunk adds a file and then
 * a row, and completion checks the files, merges them, and swaps the rows for a share record in
 * one transaction. Between chunks, a merge ahead may already append stored chunks in order, so
 * that completion has less left to do; its progress sits in the shared `ahead_` table. Whatever
 * changes an existing upload first takes its lock in this process, then its lock among the nodes,
 * and only then reads the session.
 */
#include "services/chunk_service.h"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "config/app_settings.h"
#include "config/setting_keys.h"
#include "models/database.h"
#include "models/file_codes.h"
#include "utils/codes.h"
#include "utils/crash_point.h"
#include "utils/disk_reserve.h"
#include "utils/file_util.h"
#include "utils/log.h"

namespace stashly {
namespace {

constexpr std::string_view kSessionMissing = "上传会话不存在";
constexpr std::string_view kBadChunkSize = "分片大小必须大于 0";
constexpr std::string_view kBadFileSize = "文件大小无效";
constexpr std::string_view kSessionNotCreated = "上传会话创建失败，请稍后再试";
constexpr std::string_view kBadIndex = "无效的分片索引";
constexpr std::string_view kIncomplete = "分片不完整";
// The upload's lock among the nodes could not be had: the database did not answer.
constexpr std::string_view kUploadBusy = "上传会话暂时无法处理，请稍后再试";
// A session is the row with index -1, and its chunks are rows with the same upload id and indexes
// from 0. Both kinds share one table, so a query has to say which it means.
constexpr std::string_view kSessionWhere = "`upload_id` = ? AND `chunk_index` = -1";
// The session row is inserted with Completed false, so a query for completed rows counts and lists
// chunks alone.
constexpr std::string_view kStoredWhere = "WHERE `upload_id` = ? AND `completed` = ?";
constexpr std::string_view kChunkWhere = "`upload_id` = ? AND `chunk_index` = ?";
// Chunks merged ahead of the completion per stored chunk, at most: one, and the ones that came
// out of order before it, or reached another node.
constexpr int kMergeAheadSteps = 4;

// The lock of one upload among all nodes.
std::string UploadLockKey(std::string_view upload_id) { return "upload:" + std::string(upload_id); }

// `format` holds one "%.2f" for the limit in MiB.
std::string LimitMessage(const char* format, int64_t upload_size) {
  char text[160];
  std::snprintf(text, sizeof text, format, static_cast<double>(upload_size) / 1048576.0);
  return text;
}

std::string SizeMismatchMessage(int64_t declared, int64_t actual) {
  return "文件大小与声明不符: 声明 " + std::to_string(declared) + " 字节, 实际 " +
         std::to_string(actual) + " 字节";
}

// Whether chunks × chunk_size (+ extra) bytes exceed `upload_size`; an overflow exceeds it.
bool OverLimit(int64_t upload_size, int64_t chunks, int64_t chunk_size, int64_t extra = 0) {
  // With a limit of 10 MiB, two chunks of 4 MiB and an extra 2 MiB make exactly 10 and pass; one
  // byte more is over. The builtins report an overflow instead of wrapping to a small number that
  // would pass.
  int64_t space = 0;
  if (__builtin_mul_overflow(chunks, chunk_size, &space) ||
      __builtin_add_overflow(space, extra, &space)) {
    return true;
  }
  return upload_size < space;
}

// The stored chunk indexes of an upload, in the order the database lists them.
Result<std::vector<int64_t>> StoredIndexes(Connection& conn, std::string_view upload_id) {
  Result<std::vector<stashly::UploadChunk>> rows =
      Find<stashly::UploadChunk>(conn, kStoredWhere, upload_id, true);
  if (!rows) return rows.error();
  std::vector<int64_t> indexes;
  indexes.reserve(rows->size());
  for (const stashly::UploadChunk& row : *rows) indexes.push_back(row.ChunkIndex);
  return indexes;
}

// The refusal of an upload id that names no session.
Error SessionMissing(const std::string& detail = {}) {
  return Error{std::string(kSessionMissing) + detail, ErrorKind::kNotFound};
}

}  // namespace

std::string ChunkTooLargeMessage(int64_t chunk_size, int64_t actual) {
  return "分片大小超过声明值: 最大 " + std::to_string(chunk_size) + ", 实际 " +
         std::to_string(actual);
}

ChunkService::ChunkService(Database& db, const AppSettings& settings, StorageService& storage,
                           FileService& files, KeyedMutex& uploads, MergeAheadTable& ahead,
                           const DiskReserve* disk, Runner merge_later)
    : db_(db),
      settings_(settings),
      storage_(storage),
      files_(files),
      uploads_(uploads),
      ahead_(ahead),
      disk_(disk),
      merge_later_(std::move(merge_later)) {}

Result<stashly::UploadChunk> ChunkService::findSession(std::string_view upload_id) const {
  return db_.Read([&](Connection& conn) {
    return First<stashly::UploadChunk>(conn, kSessionWhere, upload_id);
  });
}

FilePathInfo ChunkService::pathOf(const stashly::UploadChunk& session) const {
  // The day comes from the row and not from the clock, so an upload that runs past midnight still
  // finds its directory. A row without a creation time falls back to the default Instant, which is
  // the same at every call.
  const Instant day = session.CreatedAt ? session.CreatedAt->instant : Instant{};
  return files_.GetChunkFilePathName(session.FileName, session.UploadID, day);
}

Result<void> ChunkService::checkChunkSizes(const stashly::UploadChunk& session,
                                           const FilePathInfo& path) {
  const std::filesystem::path dir = storage_.getChunkDir(session.UploadID, path.SavePath);
  int64_t total = 0;
  std::vector<int64_t> wrong;
  std::vector<int64_t> missing;
  // For a file of 10 bytes in chunks of 4, the expected sizes are 4, 4 and 10 - 2 * 4 = 2: only
  // the last chunk may be shorter. The loop goes through all chunks before anything is refused, so
  // one answer covers every missing file.
  for (int64_t i = 0; i < session.TotalChunks; ++i) {
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(dir / ChunkFileName(i), error);
    if (error) {
      missing.push_back(i);
      continue;
    }
    total += static_cast<int64_t>(size);
    const int64_t expected =
        i + 1 < session.TotalChunks ? session.ChunkSize : session.FileSize - i * session.ChunkSize;
    if (static_cast<int64_t>(size) != expected) wrong.push_back(i);
  }
  // A chunk whose file is gone was lost by the server, not sent wrong: forgetting it lets the
  // client send it again instead of starting over.
  if (!missing.empty()) {
    // Missing files are dealt with before the total is looked at, because without them the total
    // is short for a reason that has nothing to do with the client's declaration.
    forgetChunks(session, dir, missing);
    return Error{std::string(kIncomplete), ErrorKind::kRefused};
  }
  if (total == session.FileSize) return {};
  forgetChunks(session, dir, wrong);
  return Error{SizeMismatchMessage(session.FileSize, total), ErrorKind::kInvalidInput};
}

void ChunkService::forgetChunks(const stashly::UploadChunk& session,
                                const std::filesystem::path& chunk_dir,
                                const std::vector<int64_t>& indexes) {
  // What was merged ahead may hold them.
  if (!indexes.empty()) ahead_.Forget(session.UploadID);
  for (const int64_t index : indexes) {
    std::error_code ignored;
    // The file goes before its row. If the process stops between the two, the row that is left
    // points at no file, and the next completion finds the chunk missing and forgets it again.
    // That a file is already gone is no obstacle, so the error is ignored.
    std::filesystem::remove(chunk_dir / ChunkFileName(index), ignored);
    static_cast<void>(db_.Write([&](Connection& conn) {
      return Delete<stashly::UploadChunk>(conn, kChunkWhere, session.UploadID, index);
    }));
  }
}

void ChunkService::mergeAhead(const stashly::UploadChunk& session, const FilePathInfo& path,
                              bool may_start) {
  // The progress is taken out here and put back at the end. When MergeNextChunk fails, the method
  // returns without putting it back, so a merge in an unknown state is not continued and the
  // completion starts from the chunks.
  std::optional<MergeAhead> ahead = ahead_.Take(session.UploadID);
  if (!ahead) {
    // A merge starts with chunk 0 only. One started afresh later, by a node or a process that
    // did not see the start, would truncate what another merge wrote, and the two would undo
    // each other at every chunk.
    if (!may_start) return;
    ahead.emplace();
  }
  // Asks for the chunk's row and not for its file, because the row is written last and so stands
  // for a chunk that was saved in full.
  const auto is_stored = [&](int64_t index) {
    const Result<stashly::UploadChunk> row = db_.Read([&](Connection& conn) {
      return First<stashly::UploadChunk>(conn, kChunkWhere, session.UploadID, index);
    });
    return row && row->Completed;
  };
  // Say chunk 0 is merged and next_index is 1. When chunk 2 arrives, chunk 1 has no row and the
  // loop stops at once; when chunk 1 arrives, 1 and 2 are both appended and the loop stops at 3. A
  // longer run of waiting chunks is cut off after kMergeAheadSteps and taken up again at the next
  // stored chunk.
  for (int step = 0; step < kMergeAheadSteps && ahead->next_index < session.TotalChunks; ++step) {
    if (!is_stored(ahead->next_index)) break;
    if (disk_ != nullptr && !disk_->HasRoomFor(session.ChunkSize)) break;
    if (!storage_.MergeNextChunk(session.UploadID, path.SavePath, *ahead)) return;
  }
  // Progress of 0 is not kept: nothing was merged, and an entry in the table would let a later
  // chunk start the merge without `may_start`.
  if (ahead->next_index > 0) ahead_.Put(session.UploadID, std::move(*ahead));
}

void ChunkService::scheduleMergeAhead(std::string_view upload_id, int64_t stored) {
  {
    std::lock_guard lock(scheduled_mu_);
    // The entry marks a task that is queued but has not begun. If chunk 3 is stored and then chunk
    // 0 before the task runs, the value goes from false to true and the one task may start a
    // merge. The mutex is released before merge_later_ is called, because the task takes it too.
    const auto [it, added] = scheduled_.try_emplace(std::string(upload_id), stored == 0);
    if (!added) {
      it->second = it->second || stored == 0;
      return;  // the waiting task takes this chunk up too
    }
  }
  // The id is copied since the caller's view may be gone when the task runs. The task also holds
  // `this`, so the service has to live until the runner has run or dropped it.
  merge_later_([this, id = std::string(upload_id)] {
    bool from_start = false;
    {
      std::lock_guard lock(scheduled_mu_);
      const auto it = scheduled_.find(id);
      from_start = it->second;
      // Erased before the merging begins, so that a chunk stored from here on queues a task of its
      // own. If the entry stayed until the end, such a chunk would count on a task that may
      // already have looked for it. The entry is there to be found because only this task removes
      // it.
      scheduled_.erase(it);
    }
    try {
      mergeAheadLater(id, from_start);
    } catch (const std::exception& e) {
      // Nothing is lost: the completion merges what is left.
      log::Info("分片提前合并失败: " + std::string(e.what()));
    }
  });
}

void ChunkService::mergeAheadLater(const std::string& upload_id, bool from_start) {
  // This runs after UploadChunk has let go of the upload, so the locks are taken anew and the
  // session is read again under them. If the node lock cannot be had, the step is simply skipped.
  const KeyedMutex::Guard held = uploads_.Lock(upload_id);
  const Result<Database::NodeLock> across = db_.LockAcrossNodes(UploadLockKey(upload_id));
  if (!across) return;
  const Result<stashly::UploadChunk> session = findSession(upload_id);
  if (!session) return;  // completed or cancelled meanwhile
  mergeAhead(*session, pathOf(*session), from_start);
}

// The caller holds the upload's locks. Files go first and the rows last, because the paths are
// worked out from the session row: if the process stops halfway, the session is still there and
// can be discarded again.
void ChunkService::discard(const stashly::UploadChunk& session, const FilePathInfo& path) {
  ahead_.Forget(session.UploadID);
  storage_.CleanChunks(session.UploadID, path.SavePath);
  static_cast<void>(db_.Write([&](Connection& conn) -> Result<int64_t> {
    // A merged file that a crashed completion left goes too, unless a share holds it (as a
    // completion made before completions became one step may have left behind).
    const FileCodes merged{.UUIDFileName = path.Prefix + path.Suffix, .FilePath = path.Path};
    const Result<int64_t> holders =
        Count<FileCodes>(conn, "WHERE `file_path` = ? AND `uuid_file_name` = ?", merged.FilePath,
                         merged.UUIDFileName);
    // When the count itself fails, the file stays, since a share might still point to it.
    if (holders && *holders == 0) storage_.DeleteFile(merged);
    return Delete<stashly::UploadChunk>(conn, "`upload_id` = ?", session.UploadID);
  }));
}

bool ChunkService::DiscardStaleSession(std::string_view upload_id, Instant cutoff) {
  const KeyedMutex::Guard held = uploads_.Lock(upload_id);
  // The locks are taken in the same order here as in the other methods that change an upload:
  // first the process, then the nodes. Keep that order, as two callers taking them in opposite
  // orders could wait for each other forever.
  const Result<Database::NodeLock> across = db_.LockAcrossNodes(UploadLockKey(upload_id));
  if (!across) return false;
  const Result<stashly::UploadChunk> session = findSession(upload_id);
  if (!session) return false;
  // A session without a creation time is never treated as stale, and one created exactly at the
  // cutoff stays.
  if (!session->CreatedAt || session->CreatedAt->instant >= cutoff) return false;
  discard(*session, pathOf(*session));
  return true;
}

Result<UploadSession> ChunkService::InitChunkUpload(std::string_view file_name, int64_t chunk_size,
                                                    int64_t file_size, std::string_view file_hash) {
  if (chunk_size <= 0) return Error{std::string(kBadChunkSize), ErrorKind::kInvalidInput};
  int64_t rounded_up = 0;
  // Rounds the division up: 10 bytes in chunks of 4 give (10 + 3) / 4 = 3 chunks, 8 bytes give 11
  // / 4 = 2, and an empty file gives 0. The sum is checked because a size close to the 64-bit
  // maximum would overflow it.
  if (__builtin_add_overflow(file_size, chunk_size - 1, &rounded_up)) {
    return Error{std::string(kBadFileSize), ErrorKind::kInvalidInput};
  }
  const int64_t total_chunks = rounded_up / chunk_size;
  const int64_t upload_size = settings_.GetInt(setting::kUploadSize);
  // Whole chunks are counted, not the file's own bytes: 10 bytes in chunks of 4 take up 12 of the
  // limit. CompleteUpload measures the same way, so an upload accepted here is not refused there
  // unless the setting has changed.
  if (OverLimit(upload_size, total_chunks, chunk_size)) {
    return Error{LimitMessage("文件大小超过限制，最大为 %.2f MB", upload_size),
                 ErrorKind::kTooLarge};
  }

  // Finding and opening share one transaction, so two openings of one file make one session.
  return db_.Write([&](Connection& conn) -> Result<UploadSession> {
    // In a session row, `chunk_hash` holds the hash declared for the whole file; in a chunk row it
    // holds that chunk's digest. The index -1 in the condition keeps a chunk with an equal hash
    // from being taken for a session.
    const Result<stashly::UploadChunk> found = First<stashly::UploadChunk>(
        conn, "`chunk_hash` = ? AND `chunk_index` = -1 AND `file_size` = ? AND `file_name` = ?",
        file_hash, file_size, file_name);
    if (found) {
      Result<std::vector<int64_t>> stored = StoredIndexes(conn, found->UploadID);
      UploadSession resumed{.upload_id = found->UploadID,
                            .chunk_size = found->ChunkSize,
                            .total_chunks = found->TotalChunks};
      // When the indexes cannot be listed, the field stays unset, just as when there are none, and
      // the session is still resumed. A client that then sends a stored chunk again gets it
      // answered as skipped.
      if (stored && !stored->empty()) resumed.uploaded_chunks = std::move(*stored);
      return resumed;
    }
    const Result<stashly::UploadChunk> inserted =
        Insert(conn, stashly::UploadChunk{
                         .UploadID = UUID(),
                         .ChunkIndex = -1,
                         .ChunkHash = std::string(file_hash),
                         .TotalChunks = total_chunks,
                         .FileSize = file_size,
                         .ChunkSize = chunk_size,
                         .FileName = std::string(file_name),
                         .Completed = false,
                     });
    if (!inserted) return Error{std::string(kSessionNotCreated), ErrorKind::kUnavailable};
    return UploadSession{.upload_id = inserted->UploadID,
                         .chunk_size = chunk_size,
                         .total_chunks = total_chunks,
                         .uploaded_chunks = std::vector<int64_t>{}};
  });
}

Result<StoredChunk> ChunkService::UploadChunk(std::string_view upload_id, int64_t index,
                                              std::string_view bytes) {
  return UploadChunk(
      upload_id, index,
      ChunkContent{.size = static_cast<int64_t>(bytes.size()),
                   .digest = [bytes]() -> Result<std::string> { return SHA256(bytes); },
                   .move_to = WriteBytes(bytes)});
}

Result<int64_t> ChunkService::PrepareChunk(std::string_view upload_id, int64_t index) const {
  // Read without the upload's locks, so the session may be cancelled or completed before the
  // chunk's body has arrived.
  const Result<stashly::UploadChunk> session = findSession(upload_id);
  if (!session) return SessionMissing(": " + session.error().message);
  if (index < 0 || index >= session->TotalChunks)
    return Error{std::string(kBadIndex), ErrorKind::kInvalidInput};
  return session->ChunkSize;
}

Result<int64_t> ChunkService::DeclaredFileSize(std::string_view upload_id) const {
  const Result<stashly::UploadChunk> session = findSession(upload_id);
  if (!session) return SessionMissing();
  return session->FileSize;
}

Result<StoredChunk> ChunkService::UploadChunk(std::string_view upload_id, int64_t index,
                                              const ChunkContent& content) {
  const KeyedMutex::Guard held = uploads_.Lock(upload_id);
  const Result<Database::NodeLock> across = db_.LockAcrossNodes(UploadLockKey(upload_id));
  if (!across) return Error{std::string(kUploadBusy), ErrorKind::kUnavailable};
  const Result<stashly::UploadChunk> session = findSession(upload_id);
  if (!session) return SessionMissing(": " + session.error().message);
  if (index < 0 || index >= session->TotalChunks)
    return Error{std::string(kBadIndex), ErrorKind::kInvalidInput};

  Result<stashly::UploadChunk> existing = db_.Read([&](Connection& conn) {
    return First<stashly::UploadChunk>(conn, kChunkWhere, upload_id, index);
  });
  // Answered from the row alone, ahead of the length check and the digest, so a client can repeat
  // a chunk after a lost reply at little cost. A row that is not completed does not count as
  // stored and goes on below.
  if (existing && existing->Completed) {
    return StoredChunk{.chunk_hash = existing->ChunkHash, .skipped = true};
  }
  if (content.size > session->ChunkSize) {
    return Error{ChunkTooLargeMessage(session->ChunkSize, content.size), ErrorKind::kTooLarge};
  }
  // Each stored chunk counts as a full chunk, and this one by its real length. With a limit of 10
  // MiB, chunks of 4 MiB and two stored, the third may hold at most 10 - 8 = 2 MiB.
  const Result<int64_t> stored = db_.Read([&](Connection& conn) {
    return Count<stashly::UploadChunk>(conn, kStoredWhere, upload_id, true);
  });
  if (!stored) return stored.error();
  const int64_t upload_size = settings_.GetInt(setting::kUploadSize);
  if (OverLimit(upload_size, *stored, session->ChunkSize, content.size)) {
    return Error{LimitMessage("累计上传大小超过限制，最大为 %.2f MB", upload_size),
                 ErrorKind::kTooLarge};
  }
  const Result<std::string> hash = content.digest();
  if (!hash) return hash.error();

  const FilePathInfo path = pathOf(*session);
  // The file is saved before the row says Completed. If the process stops in between, the chunk is
  // merely sent again and saved once more; the other way round, the upload would list a chunk
  // whose bytes are not there.
  if (Result<void> saved = storage_.SaveChunkWith(upload_id, index, content.move_to, path.SavePath);
      !saved) {
    return ClientFileError("分片保存失败: ", saved.error());
  }
  // An unfinished row is updated in place, which keeps to one row per index. CompleteUpload
  // compares the number of rows with the number of chunks and would be misled by a second row.
  if (existing) {
    existing->ChunkHash = *hash;
    existing->Completed = true;
    const Result<int64_t> saved =
        db_.Write([&](Connection& conn) { return Save(conn, *existing); });
    if (!saved)
      return Error{"更新分片数据库记录失败: " + saved.error().message, saved.error().kind};
  } else {
    const Result<stashly::UploadChunk> inserted = db_.Write([&](Connection& conn) {
      return Insert(conn, stashly::UploadChunk{
                              .UploadID = std::string(upload_id),
                              .ChunkIndex = index,
                              .ChunkHash = *hash,
                              .TotalChunks = session->TotalChunks,
                              .FileSize = session->FileSize,
                              .ChunkSize = session->ChunkSize,
                              .FileName = session->FileName,
                              .Completed = true,
                          });
    });
    if (!inserted) {
      return Error{"写入分片数据库记录失败: " + inserted.error().message, inserted.error().kind};
    }
  }
  if (merge_later_) {
    // The task needs the upload's locks, which are held here until the return, so its merging
    // cannot overlap with the storing of this chunk.
    scheduleMergeAhead(upload_id, index);
  } else {
    // The locks are already held, so mergeAhead is called directly and not through
    // mergeAheadLater, which would take them again.
    mergeAhead(*session, path, index == 0);
  }
  return StoredChunk{.chunk_hash = *hash};
}

Result<void> ChunkService::CancelUpload(std::string_view upload_id) {
  const KeyedMutex::Guard held = uploads_.Lock(upload_id);
  const Result<Database::NodeLock> across = db_.LockAcrossNodes(UploadLockKey(upload_id));
  if (!across) return Error{std::string(kUploadBusy), ErrorKind::kUnavailable};
  const Result<stashly::UploadChunk> session = findSession(upload_id);
  if (!session) return SessionMissing();
  discard(*session, pathOf(*session));
  return {};
}

Result<UploadStatus> ChunkService::GetUploadStatus(std::string_view upload_id) {
  const Result<stashly::UploadChunk> session = findSession(upload_id);
  if (!session) return SessionMissing();
  // Status is read without the upload's locks, so chunks stored at the same moment may or may not
  // be listed. If the listing fails, the answer shows no chunks and a progress of 0 for an upload
  // that has some to send.
  const Result<std::vector<int64_t>> listed =
      db_.Read([&](Connection& conn) { return StoredIndexes(conn, upload_id); });
  std::vector<int64_t> stored = listed ? *listed : std::vector<int64_t>{};
  const int64_t total = session->TotalChunks;
  // An upload of no chunks has nothing left to send. (+ 0.0 turns a -0 into 0.)
  const double progress =
      total == 0 ? 100.0
                 : static_cast<double>(stored.size()) / static_cast<double>(total) * 100 + 0.0;
  return UploadStatus{.upload_id = std::string(upload_id),
                      .file_name = session->FileName,
                      .file_size = session->FileSize,
                      .chunk_size = session->ChunkSize,
                      .total_chunks = total,
                      .uploaded_chunks = std::move(stored),
                      .progress = progress};
}

Result<ShareAnswer> ChunkService::CompleteUpload(std::string_view upload_id, int64_t expire_value,
                                                 std::string_view expire_style) {
  const KeyedMutex::Guard held = uploads_.Lock(upload_id);
  const Result<Database::NodeLock> across = db_.LockAcrossNodes(UploadLockKey(upload_id));
  if (!across) return Error{std::string(kUploadBusy), ErrorKind::kUnavailable};
  const Result<stashly::UploadChunk> session = findSession(upload_id);
  if (!session) return SessionMissing();
  const Result<int64_t> stored = db_.Read([&](Connection& conn) {
    return Count<stashly::UploadChunk>(conn, kStoredWhere, upload_id, true);
  });
  // Comparing counts is enough: UploadChunk admits only indexes from 0 to TotalChunks - 1 and
  // keeps one row for each, so a full count means that no index is absent.
  if (!stored || *stored != session->TotalChunks)
    return Error{std::string(kIncomplete), ErrorKind::kRefused};

  const FilePathInfo path = pathOf(*session);
  const int64_t upload_size = settings_.GetInt(setting::kUploadSize);
  // The limit is read again because the setting may have been lowered since the opening. Unlike
  // the other refusals here, this one removes the whole upload, and the client cannot complete it
  // later.
  if (OverLimit(upload_size, *stored, session->ChunkSize)) {
    discard(*session, path);
    return Error{LimitMessage("实际上传大小超过限制，最大为 %.2f MB", upload_size),
                 ErrorKind::kTooLarge};
  }
  // A refused expiry is answered before anything is merged, so the upload can be completed
  // again with another one.
  Result<ExpireInfo> expiry = files_.getExpireInfo(expire_value, expire_style);
  if (!expiry) return expiry.error();
  if (Result<void> sized = checkChunkSizes(*session, path); !sized) return sized.error();

  // Without progress from a merge ahead, the pointer is null and the merge covers every chunk. The
  // entry is not put back if the merge fails, so another attempt starts in full.
  std::optional<MergeAhead> ahead = ahead_.Take(upload_id);
  const Result<MergedFile> merged =
      storage_.MergeChunks(upload_id, *session, path.SavePath, ahead ? &*ahead : nullptr);
  // The chunks were all there and of the right sizes, so a failed merge is the server's (a full
  // disk, say): everything stays for another attempt.
  if (!merged) return ClientFileError("文件合并失败: ", merged.error());
  CrashPoint("merge.published");
  // The path and file name are built from the session as in discard, which is how a later discard
  // finds a merged file that was left when the process stopped before the share was recorded.
  FileCodes record{
      .Code = std::move(expiry->code),
      .Prefix = path.Prefix,
      .Suffix = path.Suffix,
      .UUIDFileName = path.Prefix + path.Suffix,
      .FilePath = path.Path,
      .Size = merged->size,
      .ExpiredAt = expiry->expiredAt,
      .ExpiredCount = expiry->expiredCount,
      .UsedCount = expiry->usedCount,
      .FileHash = merged->hash,
      .IsChunked = true,
      .UploadID = std::string(upload_id),
  };
  if (merged->size != session->FileSize) {  // the chunk files changed since they were measured
    storage_.DeleteFile(record);
    return Error{SizeMismatchMessage(session->FileSize, merged->size), ErrorKind::kInvalidInput};
  }
  const std::string_view kind = record.ExpiredAt ? "num" : "string";
  // The share goes in and the session goes out in one transaction: after any crash the upload is
  // either still open (and completes once when retried) or finished.
  const Result<FileCodes> inserted = db_.Write([&](Connection& conn) -> Result<FileCodes> {
    // The code is drawn on the transaction's own connection, with the one from the expiry passed
    // along, and the result is stored in the record before the insert.
    Result<std::string> code = files_.getRandomCode(conn, kind, record.Code);
    if (!code) return code.error();
    record.Code = std::move(*code);
    Result<FileCodes> share = Insert(conn, record);
    if (!share) return share.error();
    CrashPoint("complete.recorded");
    // Matching on the upload id alone removes the session row together with all its chunk rows. An
    // error returned here also undoes the insert of the share, so the two never exist side by
    // side.
    const Result<int64_t> closed =
        Delete<stashly::UploadChunk>(conn, "`upload_id` = ?", session->UploadID);
    if (!closed) return closed.error();
    return share;
  });
  if (!inserted) {
    // No share refers to the merged file, so it is removed, while the chunks and the session stay
    // and a retry can build it again. A conflict is passed on as it is, because it tells the
    // client something different from a database failure.
    storage_.DeleteFile(record);
    if (inserted.error().kind == ErrorKind::kConflict) return inserted.error();
    return Error{std::string(kShareNotSavedMessage), ErrorKind::kUnavailable};
  }
  CrashPoint("complete.committed");
  // Chunk files are removed only once the transaction has gone through, since until then a retry
  // needs them. If the process stops just before this, the share is complete and only spare chunk
  // files are left.
  storage_.CleanChunks(session->UploadID, path.SavePath);
  return ShareAnswer{.code = inserted->Code, .name = session->FileName};
}

}  // namespace stashly
