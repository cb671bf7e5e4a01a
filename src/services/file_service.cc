/*
 * Creates, finds, counts, lists, edits and deletes share records and keeps stored files in step
 * with them. A new share passes its size and expiry checks, a file's content is stored, and then
 * the insert settles the code and adds the record in one write transaction; removal takes the
 * record first and the file second. A retrieval finds, checks and counts a share in one write. The
 * blocking and the "Then" forms are built on the same write functions and differ in how the answer
 * is delivered.
 */
#include "services/file_service.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>

#include "config/app_settings.h"
#include "config/file_names.h"
#include "config/setting_keys.h"
#include "models/database.h"
#include "utils/codes.h"
#include "utils/crash_point.h"
#include "utils/file_util.h"

namespace stashly {
namespace {

using std::chrono::seconds;

constexpr std::string_view kStyleNotAllowed = "过期时间类型错误";
constexpr std::string_view kExpiryTooLate = "限制最长时间为 7天，可换用其他方式";
constexpr std::string_view kFileMissing = "文件不存在";
constexpr std::string_view kCodeTaken = "code已存在";
constexpr std::string_view kBadExpiryText =
    "过期时间格式无效，请使用带时区的时间，如 2027-01-01T10:00:00+08:00";
// 1677 and 2262 are the years in which a signed 64-bit count of nanoseconds from 1970 runs out.
constexpr std::string_view kExpiryOutOfRange = "过期时间超出可保存的范围（1677 至 2262 年之间）";

// Expiry offsets are held within this bound (about 100 years) so that now plus any offset stays
// within the range of Instant; anything that far out is refused or already expired anyway.
constexpr int64_t kMaxOffsetDays = 36600;
constexpr int64_t kMaxOffsetSeconds = kMaxOffsetDays * 86400;

// The retrieval counter: one statement, so two retrievals of the last remaining count cannot
// both pass. It refuses exactly the records that FileCodes::IsExpired calls expired by count
// (an expiry time and a count of 0); time-limited records were checked by the caller.
constexpr std::string_view kCountRetrievalSql =
    "UPDATE `filecodes` SET `used_count` = `used_count` + 1, "
    "`expired_count` = CASE WHEN `expired_count` > 0 THEN `expired_count` - 1 "
    "ELSE `expired_count` END "
    "WHERE `id` = ? AND NOT (`expired_at` IS NOT NULL AND `expired_count` = 0) "
    "RETURNING `used_count`, `expired_count`";

std::string DrawCode(bool numeric) {
  return numeric ? std::to_string(GetRandomNum()) : GetRandomString();
}

// value × unit seconds, held within ±kMaxOffsetSeconds.
seconds ClampedOffset(int64_t value, int64_t unit) {
  int64_t product = 0;
  // The units passed in are positive, so the sign of `value` alone tells which bound an
  // overflowing product belongs to: 2 × 3600 gives 7200, while 10^18 × 3600 overflows and becomes
  // +kMaxOffsetSeconds.
  if (__builtin_mul_overflow(value, unit, &product)) {
    product = value < 0 ? -kMaxOffsetSeconds : kMaxOffsetSeconds;
  }
  return seconds{std::clamp(product, -kMaxOffsetSeconds, kMaxOffsetSeconds)};
}

// Clamps before the cast, since a day count beyond the range of int would otherwise change its
// value. Days are local calendar days, so one that spans a clock change may last 23 or 25 hours
// instead of 24.
ZonedTime AddDays(Instant now, int64_t days) {
  return AddLocalDays(now, static_cast<int>(std::clamp(days, -kMaxOffsetDays, kMaxOffsetDays)));
}

// "/a/b/" becomes "a/b"; slashes inside stay, and a text of slashes alone becomes empty.
std::string TrimSlashes(std::string_view text) {
  const size_t first = text.find_first_not_of('/');
  if (first == std::string_view::npos) return std::string();
  return std::string(text.substr(first, text.find_last_not_of('/') - first + 1));
}

// "YYYY-MM-DD HH:MM:SS" exactly, taken as UTC.
std::optional<ZonedTime> ParseUtcDateTime(std::string_view text) {
  // In the shape, 'd' stands for a digit and anything else for itself. Checking it first keeps out
  // the other forms ParseDbTime reads. A text with "T" at index 10 fails here and is left to
  // ParseRfc3339.
  constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  if (text.size() != kShape.size()) return std::nullopt;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return std::nullopt;
  }
  return ParseDbTime(text);  // one of its forms, read as UTC
}

std::optional<Instant> ParseExpiryInstant(std::string_view text) {
  std::optional<ZonedTime> zoned = ParseUtcDateTime(text);
  if (!zoned) zoned = ParseRfc3339(text);
  if (!zoned) return std::nullopt;
  return zoned->instant;
}

// Whether an expiry text fails to read only because its year lies beyond the range of Instant:
// written in a year of the same kind (leap or not) well inside that range, it reads.
bool OnlyItsYearIsOutOfRange(std::string_view text) {
  if (text.size() < 4) return false;
  int year = 0;
  for (const char c : text.substr(0, 4)) {
    if (c < '0' || c > '9') return false;
    year = year * 10 + (c - '0');
  }
  if (year > 1677 && year < 2262) return false;
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  std::string moved(text);
  // Keeping the leap kind decides 29 February correctly: "2400-02-29 00:00:00" is retried in 2000,
  // where that day exists, and the same day in 2300, not a leap year, is retried in 2001, where it
  // does not. The outcome tells a range error from a malformed date.
  moved.replace(0, 4, leap ? "2000" : "2001");
  return ParseExpiryInstant(moved).has_value();
}

// The moment of a console's expiry text: "YYYY-MM-DD HH:MM:SS" in UTC, or an RFC 3339 date-time
// with its offset.
Result<Instant> ParseExpiryText(std::string_view text) {
  if (const std::optional<Instant> moment = ParseExpiryInstant(text)) return *moment;
  if (OnlyItsYearIsOutOfRange(text)) {
    return Error{std::string(kExpiryOutOfRange), ErrorKind::kInvalidInput};
  }
  return Error{std::string(kBadExpiryText), ErrorKind::kInvalidInput};
}

}  // namespace

std::string SizeLimitMessage(int64_t upload_size) {
  // The largest int64_t comes to 13 digits before the point, so the text fits the 96 bytes with
  // room to spare. A limit of 10485760 reads "10.00 MB".
  char text[96];
  std::snprintf(text, sizeof text, "大小超过限制,最大为%.2f MB",
                static_cast<double>(upload_size) / 1048576.0);
  return text;
}

// An empty function would throw when called, so each seam is tested before it is moved and
// replaced by the real clock or draw.
FileService::FileService(Database& db, const AppSettings& settings, StorageService& storage,
                         Clock now, CodeDraw draw_code)
    : db_(db),
      settings_(settings),
      storage_(storage),
      now_(now ? std::move(now) : Clock(SystemNow)),
      draw_code_(draw_code ? std::move(draw_code) : CodeDraw(DrawCode)) {}

namespace {

// A lookup's failure as the retrieval endpoints answer it; the database's own text stays in the
// log.
Error RetrievalError(const Error& error) {
  // Applying this twice changes nothing more: kNotFound keeps its kind and text, and everything
  // else stays kUnavailable. Retrieve relies on that, as its write already returns errors in this
  // form.
  if (error.kind == ErrorKind::kNotFound) return Error{std::string(kFileMissing), error.kind};
  return Error{std::string(kServiceBusyMessage), ErrorKind::kUnavailable};
}

}  // namespace

Result<FileCodes> FileService::GetByCode(std::string_view code) const {
  Result<FileCodes> found =
      db_.Read([&](Connection& conn) { return First<FileCodes>(conn, "`code` = ?", code); });
  if (!found) return RetrievalError(found.error());
  return found;
}

std::optional<FileCodes> FileService::GetById(uint64_t id) const {
  Result<FileCodes> found =
      db_.Read([&](Connection& conn) { return First<FileCodes>(conn, "`id` = ?", id); });
  if (!found) return std::nullopt;
  return std::move(*found);
}

Result<FileCodes> FileService::textShareRecord(std::string_view text, int64_t expire_value,
                                               std::string_view expire_style) const {
  // Counts bytes, not characters, and exactly kMaxTextBytes still passes. A text refused here
  // costs no code draw. Unlike shareContent, this path does not compare the style with the allowed
  // list.
  if (text.size() > static_cast<size_t>(kMaxTextBytes)) {
    return Error{std::string(kTextTooLongMessage), ErrorKind::kTooLarge};
  }
  Result<ExpireInfo> expiry = getExpireInfo(expire_value, expire_style);
  if (!expiry) return expiry.error();
  return FileCodes{
      .Code = std::move(expiry->code),
      .Prefix = "Text",
      .Size = static_cast<int64_t>(text.size()),
      .Text = std::string(text),
      .ExpiredAt = expiry->expiredAt,
      .ExpiredCount = expiry->expiredCount,
      .UsedCount = expiry->usedCount,
  };
}

Result<ShareAnswer> FileService::ShareText(std::string_view text, int64_t expire_value,
                                           std::string_view expire_style) {
  Result<FileCodes> record = textShareRecord(text, expire_value, expire_style);
  if (!record) return record.error();
  const Result<FileCodes> stored = insertShare(std::move(*record));
  if (!stored) return stored.error();
  // The stored code is answered, not the candidate, because the insert draws another when the
  // candidate turns out taken.
  return ShareAnswer{.code = stored->Code};
}

// A refusal calls `done` on the calling thread before this returns. Otherwise the text has been
// copied into the record, so the caller's views need not live until the write runs.
void FileService::ShareTextThen(std::string_view text, int64_t expire_value,
                                std::string_view expire_style,
                                Completion<Result<ShareAnswer>> done) {
  Result<FileCodes> record = textShareRecord(text, expire_value, expire_style);
  if (!record) return done(nullptr, record.error());
  insertShareThen(std::move(*record),
                  [done = std::move(done)](std::exception_ptr thrown, Result<FileCodes> stored) {
                    if (!stored) return done(std::move(thrown), stored.error());
                    done(nullptr, ShareAnswer{.code = std::move(stored->Code)});
                  });
}

Result<ShareAnswer> FileService::ShareFile(const UploadedContent& content,
                                           std::string_view file_name, int64_t expire_value,
                                           std::string_view expire_style) {
  return shareContent(content, file_name, expire_value, expire_style);
}

Result<ShareAnswer> FileService::ShareLocalFile(std::string_view name, int64_t expire_value,
                                                std::string_view expire_style) {
  // Runs before the name is joined to the local folder, so ".." or a name with a slash does not
  // lead the path out of it.
  if (!IsPlainName(name)) return Error{std::string(kFileMissing), ErrorKind::kNotFound};
  const std::filesystem::path source = storage_.GetLocalDir() / std::filesystem::path(name);
  std::error_code error;
  if (!std::filesystem::is_regular_file(source, error)) {
    return Error{std::string(kFileMissing), ErrorKind::kNotFound};
  }
  const Result<FileReader> reader =
      storage_.GetFileReader((std::filesystem::path("local") / name).string());
  if (!reader) {
    // Removed since the check: as missing as it was never there.
    if (!std::filesystem::exists(source, error)) {
      return Error{std::string(kFileMissing), ErrorKind::kNotFound};
    }
    return ClientFileError("文件读取失败: ", reader.error());
  }
  // The lambda borrows the descriptor, which `reader` keeps open until this method ends, so
  // move_to may be used during shareContent but not kept for later.
  const int source_fd = reader->fd.get();
  const UploadedContent content{
      .size = reader->size,
      .move_to =
          [source_fd](const std::filesystem::path& destination) {
            return CopyFileContents(source_fd, destination);
          },
  };
  return shareContent(content, name, expire_value, expire_style);
}

Result<ShareAnswer> FileService::shareContent(const UploadedContent& content,
                                              std::string_view file_name, int64_t expire_value,
                                              std::string_view expire_style) {
  const int64_t upload_size = settings_.GetInt(setting::kUploadSize);
  // Checks that need no storage come first, so a refused share leaves nothing to undo. A file of
  // exactly upload_size bytes passes.
  if (content.size > upload_size) return Error{SizeLimitMessage(upload_size), ErrorKind::kTooLarge};
  const std::vector<std::string> styles = settings_.GetStringSlice(setting::kExpireStyle);
  if (std::find(styles.begin(), styles.end(), expire_style) == styles.end()) {
    return Error{std::string(kStyleNotAllowed), ErrorKind::kRefused};
  }
  Result<ExpireInfo> expiry = getExpireInfo(expire_value, expire_style);
  if (!expiry) return expiry.error();

  const FilePathInfo path = getFilePathName(file_name);
  if (Result<void> saved = storage_.SaveFileWith(path.SavePath, content.move_to); !saved) {
    return ClientFileError("文件保存失败: ", saved.error());
  }
  // From here until the insert commits, the file has no record. A crash in this gap leaves an
  // unowned file for the leftover sweep, not a record that points at nothing.
  CrashPoint("share.stored");
  FileCodes record{
      .Code = std::move(expiry->code),
      .Prefix = path.Prefix,
      .Suffix = path.Suffix,
      .UUIDFileName = path.UUIDFileName,
      .FilePath = path.Path,
      .Size = content.size,
      .ExpiredAt = expiry->expiredAt,
      .ExpiredCount = expiry->expiredCount,
      .UsedCount = expiry->usedCount,
  };
  // Passes a copy because `record` is still needed to delete the file if the insert fails.
  const Result<FileCodes> stored = insertShare(record);
  if (!stored) {
    storage_.DeleteFile(record);
    return stored.error();
  }
  return ShareAnswer{.code = stored->Code, .name = std::string(file_name)};
}

namespace {

// The write that inserts a new share: the check and the insert share one transaction, so no
// other writer can take the code in between; the unique index on `code` stays the last word.
auto InsertShareWrite(const FileService& files, FileCodes record) {
  // The returned write refers to `files` but owns the record, so a queued write depends on the
  // service staying alive and not on the caller's record.
  return [&files, record = std::move(record)](Connection& conn) mutable -> Result<FileCodes> {
    // Must agree with getExpireInfo: a share without an expiry time has an alphanumeric candidate,
    // any other a numeric one, so a redraw gives a code of the same kind.
    const std::string_view kind = record.ExpiredAt ? "num" : "string";
    Result<std::string> code = files.getRandomCode(conn, kind, record.Code);
    if (!code) return code.error();
    record.Code = std::move(*code);
    return Insert(conn, record);
  };
}

// The insert's outcome as the share endpoints answer it.
Result<FileCodes> StoredShare(Result<FileCodes> stored) {
  // A conflict, such as the codes being used up, keeps its own text; other failures are reduced to
  // one general message.
  if (!stored && stored.error().kind != ErrorKind::kConflict) {
    return Error{std::string(kShareNotSavedMessage), ErrorKind::kUnavailable};
  }
  return stored;
}

struct Counters {
  int64_t used;
  int64_t remaining;
};

// The write that counts one retrieval of the record `id`.
auto CountRetrievalWrite(uint64_t id) {
  // No returned row means nothing was counted, because the record is gone or used up. With an
  // expiry time, used 0 and remaining 1 become 1 and 0, and the next attempt matches no row; a
  // remaining count of -1 stays -1 while used goes on rising.
  return [id](Connection& conn) {
    return QueryOne(
        conn, kCountRetrievalSql,
        [](const Row& row) {
          return Counters{row.Int(0), row.Int(1)};
        },
        id);
  };
}

// `record` with its counters as the count left them.
Result<FileCodes> CountedRecord(FileCodes record, const Result<Counters>& counted) {
  if (!counted) return RetrievalError(counted.error());
  record.UsedCount = counted->used;
  record.ExpiredCount = counted->remaining;
  return record;
}

}  // namespace

Result<FileCodes> FileService::insertShare(FileCodes record) {
  // The creation time is the moment of the request, taken before the write is started, not the
  // moment it commits.
  record.CreatedAt = InLocalZone(now_());
  return StoredShare(db_.Write(InsertShareWrite(*this, std::move(record))));
}

void FileService::insertShareThen(FileCodes record, Completion<Result<FileCodes>> done) {
  record.CreatedAt = InLocalZone(now_());
  db_.WriteThen(InsertShareWrite(*this, std::move(record)),
                [done = std::move(done)](std::exception_ptr thrown, Result<FileCodes> stored) {
                  done(std::move(thrown), StoredShare(std::move(stored)));
                });
}

SelectAnswer FileService::selectAnswer(FileCodes counted) const {
  return SelectAnswer{
      .code = counted.Code,
      .name = counted.Prefix + counted.Suffix,
      .size = counted.Size,
      .text = counted.IsText() ? std::move(counted.Text) : storage_.GetFileUrl(counted),
  };
}

Result<SelectAnswer> FileService::SelectFile(std::string_view code) {
  Result<FileCodes> counted = Retrieve(code);
  if (!counted) return counted.error();
  return selectAnswer(std::move(*counted));
}

void FileService::SelectFileThen(std::string_view code, Completion<Result<SelectAnswer>> done) {
  // The callback captures `this`, so the service must outlive the pending write, not just this
  // call.
  RetrieveThen(
      code, [this, done = std::move(done)](std::exception_ptr thrown, Result<FileCodes> counted) {
        if (!counted) return done(std::move(thrown), counted.error());
        done(nullptr, selectAnswer(std::move(*counted)));
      });
}

namespace {

// The write that finds the share with `code` (the lowest id, as GetByCode) and counts one
// retrieval of it unless it is expired at `now`: one transaction, so that the share counted is
// the one found, and on the writer's connection, whose pages no other connection's commit made
// stale.
auto RetrieveWrite(std::string code, Instant now) {
  // `now` was read by the caller, so a share is judged by when it was asked for, even if the write
  // has to wait.
  return [code = std::move(code), now](Connection& conn) -> Result<FileCodes> {
    Result<FileCodes> found = First<FileCodes>(conn, "`code` = ?", code);
    if (!found) return RetrievalError(found.error());
    // The counting statement does not look at the clock, so this test is what stops a share whose
    // time is up. The answer is the same as for an unknown code.
    if (found->IsExpired(now)) return Error{std::string(kFileMissing), ErrorKind::kNotFound};
    const Result<Counters> counted = CountRetrievalWrite(found->ID)(conn);
    return CountedRecord(std::move(*found), counted);
  };
}

}  // namespace

Result<FileCodes> FileService::Retrieve(std::string_view code) {
  const Result<FileCodes> counted = db_.Write(RetrieveWrite(std::string(code), now_()));
  if (!counted) return RetrievalError(counted.error());
  return counted;
}

void FileService::RetrieveThen(std::string_view code, Completion<Result<FileCodes>> done) {
  db_.WriteThen(RetrieveWrite(std::string(code), now_()),
                [done = std::move(done)](std::exception_ptr thrown, Result<FileCodes> counted) {
                  if (!counted) return done(std::move(thrown), RetrievalError(counted.error()));
                  done(nullptr, std::move(counted));
                });
}

Result<FileCodes> FileService::CountRetrieval(const FileCodes& record) {
  return CountedRecord(record, db_.Write(CountRetrievalWrite(record.ID)));
}

void FileService::DeleteFile(uint64_t id) {
  const std::optional<FileCodes> found = GetById(id);
  if (found) RemoveShare(*found);
}

void FileService::RemoveShare(const FileCodes& record) {
  // The record goes first: a crash in between leaves a file that no record holds, which the
  // leftover sweep removes, rather than a share whose file is gone. A file that another record
  // still names stays.
  const Result<int64_t> holders = db_.Write([&](Connection& conn) -> Result<int64_t> {
    const Result<int64_t> deleted = Delete<FileCodes>(conn, "`id` = ?", record.ID);
    if (!deleted) return deleted.error();
    if (*deleted == 0) return 1;  // removed meanwhile by someone who also removes the file
    if (record.UUIDFileName.empty()) return 0;
    // Counted after the delete in the same transaction, so the record itself is no longer among
    // the holders.
    return Count<FileCodes>(conn, "WHERE `file_path` = ? AND `uuid_file_name` = ?", record.FilePath,
                            record.UUIDFileName);
  });
  if (!holders || *holders != 0) return;
  CrashPoint("share.unrecorded");
  storage_.DeleteFile(record);
}

namespace {

// One page of the records whose prefix matches, newest first, each row carrying the number of all
// matches: a substring search reads every prefix, so it does so once rather than twice.
const std::string& SearchSql() {
  // The window count is evaluated before LIMIT and OFFSET cut the page. It follows the record's
  // columns, which is why searchPage reads it at index FileCodes::kColumns.size().
  static const std::string sql = "SELECT " + RecordColumns<FileCodes>() +
                                 ", count(*) OVER () FROM `filecodes` WHERE `prefix` LIKE ? "
                                 "ORDER BY `id` DESC LIMIT ? OFFSET ?";
  return sql;
}

}  // namespace

Result<FileList> FileService::searchPage(Connection& conn, const std::string& pattern,
                                         int64_t limit, int64_t skip) const {
  struct Match {
    FileCodes record;
    int64_t total;
  };
  Result<std::vector<Match>> matches = QueryAll(
      conn, SearchSql(),
      [](const Row& row) {
        return Match{ReadRecord<FileCodes>(row),
                     row.Int(static_cast<int>(FileCodes::kColumns.size()))};
      },
      pattern, limit, skip);
  if (!matches) return matches.error();
  FileList list;
  // The total travels on the rows, so an empty page has none. At skip 0 with a positive limit that
  // means no matches, and 0 is right; otherwise the page may lie past the end or hold no rows by
  // request, and a second count is needed.
  if (!matches->empty()) {
    list.total = matches->front().total;
  } else if (skip > 0 || limit == 0) {  // an empty page still says how many there are
    Result<int64_t> total = Count<FileCodes>(conn, "WHERE `prefix` LIKE ?", pattern);
    if (!total) return total.error();
    list.total = *total;
  }
  for (Match& match : *matches) list.files.push_back(std::move(match.record));
  return list;
}

FileList FileService::ListFiles(int64_t page, int64_t size, std::string_view keyword) const {
  int64_t skip = 0;
  // Page 3 of size 20 skips (3 − 1) × 20 = 40 rows. The subtraction overflows for the lowest
  // int64_t alone, the product for very large pages or sizes.
  if (__builtin_sub_overflow(page, 1, &skip) || __builtin_mul_overflow(skip, size, &skip)) {
    // Only absurd page numbers get here; the sign of the true product decides.
    skip = (page <= 0) == (size < 0) ? std::numeric_limits<int64_t>::max() : 0;
  }
  // Page 0 and below with a positive size give a negative or zero skip, which is read as the first
  // page.
  skip = std::max<int64_t>(skip, 0);
  // No bound as the largest one: SQLite reads a negative LIMIT as none, PostgreSQL refuses it.
  const int64_t limit = size < 0 ? std::numeric_limits<int64_t>::max() : size;
  const std::string pattern = "%" + std::string(keyword) + "%";

  Result<FileList> listed = db_.Read([&](Connection& conn) -> Result<FileList> {
    if (keyword.empty()) {
      Result<int64_t> total = Count<FileCodes>(conn, "");
      if (!total) return total.error();
      Result<std::vector<FileCodes>> files =
          Find<FileCodes>(conn, "ORDER BY `id` DESC LIMIT ? OFFSET ?", limit, skip);
      if (!files) return files.error();
      return FileList{.files = std::move(*files), .total = *total};
    }
    return searchPage(conn, pattern, limit, skip);
  });
  if (!listed) return FileList{};
  return std::move(*listed);
}

Result<void> FileService::UpdateFile(uint64_t id, std::string_view code, std::string_view prefix,
                                     std::string_view suffix, int64_t expired_count,
                                     std::string_view expired_at) {
  std::optional<ZonedTime> new_expiry;
  // Parsed before the transaction, so a bad text is refused without touching the database.
  if (!expired_at.empty()) {
    const Result<Instant> moment = ParseExpiryText(expired_at);
    if (!moment) return moment.error();
    new_expiry = InLocalZone(*moment);  // stored in the local form, as every other time
  }
  return db_.Write([&](Connection& conn) -> Result<void> {
    Result<FileCodes> found = First<FileCodes>(conn, "`id` = ?", id);
    if (!found) return Error{std::string(kFileMissing), ErrorKind::kNotFound};
    FileCodes& record = *found;
    // Sending a record's own code back is no conflict, so the check is skipped. For a new code,
    // check and save share this transaction, so no other writer takes it in between.
    if (!code.empty() && code != record.Code) {
      const Result<int64_t> holders = Count<FileCodes>(conn, "WHERE `code` = ?", code);
      if (!holders) return holders.error();
      if (*holders > 0) return Error{std::string(kCodeTaken), ErrorKind::kConflict};
      record.Code = std::string(code);
    }
    if (!prefix.empty()) record.Prefix = std::string(prefix);
    if (!suffix.empty()) record.Suffix = std::string(suffix);
    if (new_expiry) record.ExpiredAt = new_expiry;
    // 0 means unchanged here, so it cannot be set through this method; -1 removes the limit by
    // count.
    if (expired_count != 0) record.ExpiredCount = expired_count;
    const Result<int64_t> saved = Save(conn, record);
    if (!saved) return saved.error();
    return Result<void>();
  });
}

Result<void> CheckExpireValue(int64_t expire_value, std::string_view expire_style) {
  const bool counted = expire_style == "day" || expire_style == "hour" ||
                       expire_style == "minute" || expire_style == "count";
  if (counted && expire_value <= 0)
    return Error{std::string(kBadExpireValueMessage), ErrorKind::kInvalidInput};
  return {};
}

Result<ExpireInfo> FileService::getExpireInfo(int64_t expire_value,
                                              std::string_view expire_style) const {
  if (Result<void> valid = CheckExpireValue(expire_value, expire_style); !valid) {
    return valid.error();
  }
  // One clock reading serves both the expiry and the limit. With the 7-day default, "day" with 7
  // gives exactly `latest` and passes, and 8 is refused; a second, later reading for the expiry
  // would refuse 7 as well.
  const Instant now = now_();
  const int64_t max_save_seconds = settings_.GetInt(setting::kMaxSaveSeconds);
  const Instant latest =
      max_save_seconds > 0 ? now + ClampedOffset(max_save_seconds, 1) : AddDays(now, 7).instant;
  ExpireInfo info;
  if (expire_style == "day") {
    info.expiredAt = AddDays(now, expire_value);
  } else if (expire_style == "hour") {
    info.expiredAt = InLocalZone(now + ClampedOffset(expire_value, 3600));
  } else if (expire_style == "minute") {
    info.expiredAt = InLocalZone(now + ClampedOffset(expire_value, 60));
  } else if (expire_style == "count") {
    info.expiredAt = AddDays(now, 1);
    // "count" carries both limits: expire_value retrievals within one local day, whichever ends
    // first.
    info.expiredCount = expire_value;
  } else if (expire_style == "forever") {
    // Without expiredAt the limit below does not apply, and the code drawn here is not replaced by
    // a numeric one.
    info.code = draw_code_(false);
  } else {
    info.expiredAt = AddDays(now, 1);
  }
  if (info.expiredAt && info.expiredAt->instant > latest)
    return Error{std::string(kExpiryTooLate), ErrorKind::kRefused};
  if (info.code.empty()) info.code = draw_code_(true);
  return info;
}

Result<std::string> FileService::getRandomCode(Connection& conn, std::string_view kind,
                                               std::string candidate) const {
  const bool numeric = kind == "num";
  for (int draw = 0; draw < kMaxCodeDraws; ++draw) {
    // The first round tries the given candidate and later rounds replace it, so with a candidate
    // the 1000 rounds are that one and up to 999 draws.
    if (draw > 0 || candidate.empty()) candidate = draw_code_(numeric);
    const Result<int64_t> holders = Count<FileCodes>(conn, "WHERE `code` = ?", candidate);
    if (!holders) return holders.error();
    if (*holders == 0) return candidate;
  }
  // kConflict lets this text through StoredShare, which would replace an error of another kind.
  return Error{std::string(kCodesExhaustedMessage), ErrorKind::kConflict};
}

FilePathInfo FileService::getFilePathName(std::string_view file_name) const {
  // A fresh UUID gives each call its own directory, so two shares of the same file name do not
  // overwrite each other.
  return pathInfo(file_name, UUID(), now_());
}

FilePathInfo FileService::GetChunkFilePathName(std::string_view file_name,
                                               std::string_view upload_id) const {
  return pathInfo(file_name, upload_id, now_());
}

FilePathInfo FileService::GetChunkFilePathName(std::string_view file_name,
                                               std::string_view upload_id, Instant day) const {
  return pathInfo(file_name, upload_id, day);
}

FilePathInfo FileService::pathInfo(std::string_view file_name, std::string_view directory_id,
                                   Instant day) const {
  // Sanitising comes first, so that the suffix, the prefix and the stored name are derived from
  // the same text.
  const std::string name = SanitizeFilename(file_name);
  std::string path = "share/data/" + GetDatePath(day) + "/" + std::string(directory_id);
  // The setting is read at each call, so changing it between two calls for one upload changes the
  // path. A storage path of "/files/" makes the result begin with "files/share/data/"; an empty
  // one adds no leading slash.
  if (const std::string prefix = TrimSlashes(settings_.GetString(setting::kStoragePath));
      !prefix.empty()) {
    path = prefix + "/" + path;
  }
  FilePathInfo info{
      .Path = path,
      .Suffix = GetFileExtension(name),
      .Prefix = GetFilePrefix(name),
      .UUIDFileName = name,
  };
  // The record keeps Path and the name apart, the pair RemoveShare compares to find other holders
  // of the file; SavePath joins them for storage.
  info.SavePath = info.Path + "/" + name;
  return info;
}

}  // namespace stashly
