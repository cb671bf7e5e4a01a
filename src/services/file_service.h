#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/db_time.h"
#include "models/file_codes.h"
#include "services/storage_service.h"
#include "utils/completion.h"
#include "utils/result.h"

namespace stashly {

class AppSettings;
class Connection;
class Database;

// The longest text a text share may hold, in bytes (222 KiB).
inline constexpr int64_t kMaxTextBytes = 227328;
// The refusal of a longer text.
inline constexpr std::string_view kTextTooLongMessage = "内容过多,建议采用文件形式";
// How many codes getRandomCode tries before it gives up. With 90000 numeric codes a draw
// finds a free one at the first attempt while few are taken; 1000 failed draws in a row mean
// the space is practically full (at 99 % taken they happen with a chance of 4e-5).
inline constexpr int kMaxCodeDraws = 1000;
// The refusal when no free code was found.
inline constexpr std::string_view kCodesExhaustedMessage = "取件码已用尽，请稍后再试";
// The answer when a share record could not be inserted.
inline constexpr std::string_view kShareNotSavedMessage = "分享保存失败，请稍后再试";
// The answer to a retrieval that the database could not serve.
inline constexpr std::string_view kServiceBusyMessage = "服务器繁忙，请稍后再试";

// The refusal of an expiry value that would make a share expired at birth.
inline constexpr std::string_view kBadExpireValueMessage = "过期时间数值必须为正整数";

// Refuses (kBadExpireValueMessage) a value of 0 or less for the styles that count with it:
// "day", "hour", "minute" and "count". Other styles ignore the value. Endpoints call it before
// anything else about a share is done, to answer such a request as bad input.
Result<void> CheckExpireValue(int64_t expire_value, std::string_view expire_style);

// The refusal of a file longer than `upload_size` bytes, with the limit in MiB.
std::string SizeLimitMessage(int64_t upload_size);

// The expiry fields and the retrieval code of a new share.
struct ExpireInfo {
  std::optional<ZonedTime> expiredAt;  // absent for a share that never expires
  int64_t expiredCount = -1;           // retrievals allowed; -1 when not limited by count
  int64_t usedCount = 0;
  std::string code;
};

// The answer to a new share: its code, and for a file the name as the client sent it.
struct ShareAnswer {
  std::string code;
  std::string name;
};

// The answer to a retrieval. `text` is the shared text (empty for an empty text share), or for
// a file the download link, which begins with "/share/download".
struct SelectAnswer {
  std::string code;
  std::string name;  // Prefix + Suffix: "Text" for a text share
  int64_t size = 0;
  std::string text;
};

// The content of a file to share, which the service never holds in memory: its size, compared
// with the size limit before anything is stored, and a way to put it at a path of the
// service's choosing (renaming an uploaded temporary file, writing out a small in-memory part,
// copying a local file).
struct UploadedContent {
  int64_t size = 0;
  FileWriter move_to;
};

// One page of share records and the number of all records that matched.
struct FileList {
  std::vector<FileCodes> files;
  int64_t total = 0;
};

// Makes, finds, counts, lists, edits and deletes share records. Holds references to the shared
// database, settings and storage, which must outlive it; keeps no state of its own and takes no
// lock, so every operation is thread-safe. Settings are read at each call.
//
// Codes stay unique, and no code is answered for a record that was not stored: a share's record
// goes in within the write transaction that checks its code is free, drawing again while it is
// taken. Retrievals are counted by one conditional statement, so
// concurrent retrievals never exceed a share's count.
class FileService {
 public:
  using Clock = std::function<Instant()>;
  // Draws one candidate code: numeric (five digits) or alphanumeric (five of A-Z0-9).
  using CodeDraw = std::function<std::string(bool numeric)>;

  // `now` and `draw_code` are seams for tests; empty ones give the system clock and the
  // system's random codes (GetRandomNum, GetRandomString).
  FileService(Database& db, const AppSettings& settings, StorageService& storage, Clock now = {},
              CodeDraw draw_code = {});

  // The record with the lowest id whose code is exactly `code`. Errors: kNotFound ("文件不存在")
  // when there is none, kUnavailable (kServiceBusyMessage) when the database fails.
  Result<FileCodes> GetByCode(std::string_view code) const;
  // The record with primary key `id`; none also when the query fails.
  std::optional<FileCodes> GetById(uint64_t id) const;

  // Shares a text (any expiry style; one not known lives one day). Errors: a text over
  // kMaxTextBytes, an expiry over the allowed maximum, no free code, a failed insert.
  Result<ShareAnswer> ShareText(std::string_view text, int64_t expire_value,
                                std::string_view expire_style);
  // As ShareText, but returns at once; `done` gets the answer once the share is stored, on a
  // thread of the database's, or at once when it is refused before.
  void ShareTextThen(std::string_view text, int64_t expire_value, std::string_view expire_style,
                     Completion<Result<ShareAnswer>> done);

  // Shares a file: checks its size against the setting `uploadSize` before anything is moved,
  // and its style against the setting `expireStyle`, computes the expiry and code, stores the
  // content at a fresh path (getFilePathName of `file_name`) and inserts the record. A refused
  // share stores nothing; when the record cannot be inserted the stored file is removed again.
  // The answer's name is `file_name` as given. Errors carry the user-facing text; a storage
  // failure is "文件保存失败: " and its reason, without any path (the log has the whole text).
  Result<ShareAnswer> ShareFile(const UploadedContent& content, std::string_view file_name,
                                int64_t expire_value, std::string_view expire_style);

  // Shares a copy of the file `name` in the local folder as ShareFile does; the local file
  // stays. A name that is not a plain entry of the local folder (empty, ".", "..", or holding
  // "/", "\" or NUL), a missing file and anything but a regular file are refused with
  // "文件不存在" before anything is read. The file is copied without being held in memory.
  Result<ShareAnswer> ShareLocalFile(std::string_view name, int64_t expire_value,
                                     std::string_view expire_style);

  // Finds the share with `code` (as GetByCode) and counts one retrieval of it (as
  // CountRetrieval), in one write. Answers the record with its counters as stored afterwards.
  // Errors: kNotFound ("文件不存在") when there is none, it is expired, or its last allowed
  // retrieval was taken meanwhile; kUnavailable (kServiceBusyMessage) when the database fails, so
  // that a failing disk is never mistaken for a wrong code.
  Result<FileCodes> Retrieve(std::string_view code);
  // As Retrieve, but returns at once; `done` gets the answer on a thread of the database's.
  void RetrieveThen(std::string_view code, Completion<Result<FileCodes>> done);

  // Retrieve, answered as the retrieval endpoint shows it.
  Result<SelectAnswer> SelectFile(std::string_view code);
  // As SelectFile, but returns at once; `done` gets the answer on a thread of the database's.
  void SelectFileThen(std::string_view code, Completion<Result<SelectAnswer>> done);

  // Counts one retrieval of `record` (found and found unexpired by the caller): used_count plus
  // one and, when it is above 0, expired_count minus one, in a single statement that does
  // nothing when the record is gone or its count is used up (a share with an expiry time and
  // expired_count 0). Answers the record with its counters as stored afterwards. Errors as
  // Retrieve's: kNotFound when nothing was counted, kUnavailable when the database failed.
  Result<FileCodes> CountRetrieval(const FileCodes& record);

  // Removes the record `id` and its stored file (RemoveShare). Reports nothing, also when
  // there is no such record.
  void DeleteFile(uint64_t id);

  // Removes `record` from the database, then its stored file unless another record names the
  // same file. Reports nothing; a failed deletion of the record keeps the file.
  void RemoveShare(const FileCodes& record);

  // Records whose prefix is LIKE "%keyword%" (all when `keyword` is empty; "%" and "_" in it
  // are wildcards), newest id first, skipping size × (page − 1) when that is positive and
  // returning at most `size` (none for 0, no bound when negative), with the count of all
  // matches. A failed read gives an empty list and 0.
  FileList ListFiles(int64_t page, int64_t size, std::string_view keyword) const;

  // Edits record `id` for the administrator. Empty texts and a 0 count leave their fields
  // alone. `expired_at` is an RFC 3339 date-time with its offset ("2027-01-01T02:00:00Z") or
  // "YYYY-MM-DD HH:MM:SS" in UTC; the moment is stored in the local zone's form, as every other
  // time. Errors: a text that reads as neither (nothing is changed), "文件不存在" (no such
  // record), "code已存在" (another record holds `code`).
  Result<void> UpdateFile(uint64_t id, std::string_view code, std::string_view prefix,
                          std::string_view suffix, int64_t expired_count,
                          std::string_view expired_at);

  // The expiry fields and a candidate code (checked when the record goes in) for a new share of
  // `expire_style` and `expire_value`: "day" (calendar days in local time), "hour", "minute",
  // "count" (retrievals, within one day), "forever" (alphanumeric code); any other style lives one
  // day. Refused by CheckExpireValue, and with "限制最长时间为 7天，可换用其他方式" when the expiry
  // lies after now +
  // `max_save_seconds` (7 calendar days when that is 0 or less). Offsets are held within about 100
  // years so that every time stays representable. The chunk upload service uses it too.
  Result<ExpireInfo> getExpireInfo(int64_t expire_value, std::string_view expire_style) const;

  // A code that no record holds, checked on `conn` inside the transaction that inserts the
  // record, so that it is still free when the record goes in: `candidate` when it is given and
  // free, else fresh draws, numeric when `kind` is "num" and alphanumeric otherwise. Gives up
  // with kCodesExhaustedMessage after kMaxCodeDraws taken codes; a failed check is the error.
  Result<std::string> getRandomCode(Connection& conn, std::string_view kind,
                                    std::string candidate = {}) const;

  // Where a new direct share of `file_name` goes: [storage_path/]share/data/<date>/<UUID>/
  // <sanitised name>, the date being today's local date.
  FilePathInfo getFilePathName(std::string_view file_name) const;

  // Where the merged file of upload `upload_id` goes: as getFilePathName with the upload id in
  // place of the fresh identifier. Reads today's date at each call.
  FilePathInfo GetChunkFilePathName(std::string_view file_name, std::string_view upload_id) const;
  // As above with the date of `day` instead of today's. An upload keeps the directory of the day
  // it was opened (its session's created_at) for its whole life.
  FilePathInfo GetChunkFilePathName(std::string_view file_name, std::string_view upload_id,
                                    Instant day) const;

 private:
  FilePathInfo pathInfo(std::string_view file_name, std::string_view directory_id,
                        Instant day) const;
  Result<ShareAnswer> shareContent(const UploadedContent& content, std::string_view file_name,
                                   int64_t expire_value, std::string_view expire_style);
  // Inserts `record`, with a new code drawn while its code turns out taken (alphanumeric for a
  // share without an expiry time, else numeric). Answers the record as stored.
  Result<FileCodes> insertShare(FileCodes record);
  void insertShareThen(FileCodes record, Completion<Result<FileCodes>> done);
  // The record of a new text share, or why it is refused.
  Result<FileCodes> textShareRecord(std::string_view text, int64_t expire_value,
                                    std::string_view expire_style) const;
  // What a retrieval answers of the share it counted.
  SelectAnswer selectAnswer(FileCodes counted) const;
  // The page of ListFiles for records whose prefix matches `pattern` (a LIKE pattern).
  Result<FileList> searchPage(Connection& conn, const std::string& pattern, int64_t limit,
                              int64_t skip) const;

  Database& db_;
  const AppSettings& settings_;
  StorageService& storage_;
  const Clock now_;
  const CodeDraw draw_code_;
};

}  // namespace stashly
