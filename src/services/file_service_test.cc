/*
 * Exercises a file-sharing service end to end: a share is checked for size and expiry, given a
 * drawn code, written to storage, recorded in a database, and later retrieved, counted, edited,
 * listed or deleted. The tests run against a real database and a real directory, while the fixture
 * replaces the clock and the code generator so that expiry times, dated paths and codes can be
 * predicted. Uploads are callbacks, so a test can see whether a file was written, make the write
 * fail, or change the database in the middle of it. Refusals are checked by their message and also
 * by what they leave behind: no draw, no record and no file.
 */
#include "services/file_service.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include "config/app_settings.h"
#include "config/file_names.h"
#include "config/test_settings.h"
#include "models/database.h"
#include "models/schema.h"
#include "models/test_database.h"
#include "scoped_tz.h"

namespace stashly {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr int64_t kMaxInt = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinInt = std::numeric_limits<int64_t>::min();
// The text is fixed: it speaks of seven days even when the configured maximum is another one, as
// in the cases below with a maximum of 3600 seconds.
constexpr std::string_view kTooLate = "限制最长时间为 7天，可换用其他方式";
constexpr std::string_view kMissing = "文件不存在";

// Reads the fields in the process's current time zone. `struct tm` counts years from 1900 and
// months from zero, so 2024, 11 becomes 124, 10; a daylight-saving flag of -1 leaves it to mktime
// to work out whether summer time applies on that date.
Instant LocalTime(int year, int month, int day, int hour) {
  struct tm local {};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_isdst = -1;
  return Instant{seconds{mktime(&local)}};
}

// A file that cannot be opened reads as an empty string, so compare against non-empty content when
// the file's existence matters.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces existing content. It neither creates parent directories nor reports a failed write, so
// the folder must exist first.
void WriteFile(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// The mask can only be read by setting it, so it is set to 0 and put back at once. It belongs to
// the whole process: call this while no other thread is creating files.
mode_t Umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// An upload whose content is `bytes`, recording whether it was ever put in place.
UploadedContent Upload(std::string bytes, bool* moved = nullptr, int64_t size = -1) {
  // The default of -1 takes the real length. Any other size is only claimed, which lets a test
  // present a 10 MB upload without building one.
  const int64_t claimed = size >= 0 ? size : static_cast<int64_t>(bytes.size());
  return UploadedContent{
      .size = claimed,
      .move_to = [bytes = std::move(bytes), moved](const fs::path& destination) -> Result<void> {
        // Set before the write, so it tells that the service asked for the content, whatever
        // became of the write itself.
        if (moved != nullptr) *moved = true;
        WriteFile(destination, bytes);
        return {};
      },
  };
}

class FileServiceTest : public OnBothEngines<SettingsDatabaseTest> {
 protected:
  // The base class must run first, because the services are built from its settings, directory and
  // database. A fatal assertion there returns only from the base's own SetUp, hence the check
  // before those members are used.
  void SetUp() override {
    SettingsDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    root_ = dir_ / "data";
    // Storage comes before the file service, which is built on it. Both clocks read `now_` on each
    // call instead of copying it, so the two always agree on the date.
    storage_.emplace(*settings_, root_, [this] { return now_; });
    files_.emplace(
        db(), *settings_, *storage_, [this] { return now_; },
        [this](bool numeric) { return Draw(numeric); });
  }

  // Codes in order: the queued ones, then "10000", "10001", ... or "A0000", "A0001", ...
  std::string Draw(bool numeric) {
    // Recorded for queued codes too, so the length of `kinds_` is the number of draws and not just
    // of generated codes.
    kinds_.push_back(numeric);
    if (!queued_codes_.empty()) {
      std::string code = queued_codes_.front();
      // With `repeat_last_` set, the final queued code stays in the queue and answers every later
      // draw; otherwise the queue runs dry and counting takes over.
      if (queued_codes_.size() > 1 || !repeat_last_) queued_codes_.pop_front();
      return code;
    }
    // Both kinds share one counter: a first numeric draw gives "10000", and an alphanumeric one
    // right after it gives "A1001". A first draw that is alphanumeric gives "A1000".
    const int n = next_code_++;
    return numeric ? std::to_string(10000 + n) : "A" + std::to_string(1000 + n).substr(0, 4);
  }

  FileService& files() { return *files_; }
  StorageService& storage() { return *storage_; }
  void Set(const boost::json::object& values) { settings_->UpdateConfig(values); }

  // Writes a row directly, past the service's checks, so tests can set up states such as an
  // expired share. It returns the row as stored, which is where callers get the ID. A failure is
  // reported without stopping the test, and the input is handed back.
  FileCodes InsertRecord(FileCodes record) {
    if (!record.CreatedAt) record.CreatedAt = InLocalZone(now_);
    Result<FileCodes> stored = db().Write([&](Connection& conn) { return Insert(conn, record); });
    EXPECT_TRUE(stored.has_value()) << stored.error().message;
    return stored.has_value() ? *stored : record;
  }

  // An unknown code fails the test but still returns an empty record, because a function with a
  // return value cannot use a fatal assertion.
  FileCodes Stored(std::string_view code) {
    const Result<FileCodes> found = files().GetByCode(code);
    EXPECT_TRUE(found.has_value()) << code;
    return found.has_value() ? *found : FileCodes{};
  }

  // An empty condition counts all rows. The -1 on failure cannot be mistaken for a real count.
  int64_t RecordCount() {
    const Result<int64_t> n = db().Read([](Connection& c) { return Count<FileCodes>(c, ""); });
    EXPECT_TRUE(n.has_value());
    return n.has_value() ? *n : -1;
  }

  // Every regular file below the data root, relative to it, sorted.
  std::vector<std::string> StoredFiles() {
    std::vector<std::string> out;
    std::error_code error;
    // The overloads taking an error code make a data root that does not exist yet give an empty
    // list instead of an exception, which is what tests that expect nothing stored rely on.
    for (fs::recursive_directory_iterator it(root_, error), end; !error && it != end;
         it.increment(error)) {
      if (it->is_regular_file()) out.push_back(fs::relative(it->path(), root_).string());
    }
    // Directory iteration has no defined order, and the callers compare with ElementsAre, which
    // does.
    std::sort(out.begin(), out.end());
    return out;
  }

  // The date shows up in stored paths as 2024/11/05, so changing it means changing the path
  // expectations too.
  Instant now_ = LocalTime(2024, 11, 5, 12);
  fs::path root_;
  // Optional because they can only be built once the base SetUp has run. Members are destroyed in
  // reverse order, so the file service goes before the storage it uses.
  std::optional<StorageService> storage_;
  std::optional<FileService> files_;
  std::vector<bool> kinds_;  // the kind of every code drawn: true for numeric
  std::deque<std::string> queued_codes_;
  bool repeat_last_ = false;  // keep answering the last queued code
  // Not reset between the cases of one test unless the test does so itself.
  int next_code_ = 0;
};

INSTANTIATE_ON_BOTH_ENGINES(FileServiceTest);

struct ExpiryCase {
  const char* name;
  const char* style;
  int64_t value;
  // By the cases below, zero and negative values both stand for the seven-day default.
  int64_t max_save_seconds;
  bool accepted;
  // Expected expiry: now plus `days` calendar days plus `offset` seconds; none when `never`.
  int days = 0;
  // Kept apart from `days` because a calendar day is not always 86400 seconds: over a
  // daylight-saving change it has 23 or 25 hours, while the hour and minute styles add exact
  // seconds.
  int64_t offset = 0;
  bool never = false;
  // -1 is what the styles without a retrieval limit give.
  int64_t count = -1;
};

TEST_P(FileServiceTest, ExpireInfo) {
  // The maximum is inclusive: 60 minutes pass under 3600 seconds and 61, being 3660, do not. A
  // count share lives one day, so its 86400 seconds are refused under that same maximum. An
  // unknown style ignores its value and gets one day, which is why "Day" with 30 passes the
  // seven-day limit, and "forever" is not held to any maximum.
  const ExpiryCase cases[] = {
      {"SevenDaysWithinDefaultMaximum", "day", 7, 0, true, 7},
      {"EightDaysOverDefaultMaximum", "day", 8, 0, false},
      {"NegativeMaximumMeansSevenDays", "day", 7, -5, true, 7},
      {"NegativeMaximumRefusesEight", "day", 8, -5, false},
      {"OneHourWithinAnHour", "hour", 1, 3600, true, 0, 3600},
      {"TwoHoursOverAnHour", "hour", 2, 3600, false},
      {"SixtyMinutesWithinAnHour", "minute", 60, 3600, true, 0, 3600},
      {"SixtyOneMinutesOverAnHour", "minute", 61, 3600, false},
      {"CountLivesOneDay", "count", 2, 0, true, 1, 0, false, 2},
      {"CountRefusedUnderAnHour", "count", 2, 3600, false},
      {"ForeverDespiteAnHourMaximum", "forever", 1, 3600, true, 0, 0, true},
      {"UnknownStyleLivesOneDay", "week", 5, 0, true, 1},
      {"StylesAreCaseSensitive", "Day", 30, 0, true, 1},
      {"LongerMaximumAllowsMore", "day", 30, int64_t{31} * 86400, true, 30},
  };
  for (const ExpiryCase& c : cases) {
    SCOPED_TRACE(c.name);
    Set({{"max_save_seconds", c.max_save_seconds}});
    // Cleared so that the checks below see only this case's draws.
    kinds_.clear();
    const Result<ExpireInfo> info = files().getExpireInfo(c.value, c.style);
    if (!c.accepted) {
      ASSERT_FALSE(info.has_value());
      EXPECT_EQ(info.error().message, kTooLate);
      EXPECT_THAT(kinds_, IsEmpty()) << "a refused share draws no code";
      continue;
    }
    ASSERT_TRUE(info.has_value()) << info.error().message;
    if (c.never) {
      EXPECT_FALSE(info->expiredAt.has_value());
    } else {
      ASSERT_TRUE(info->expiredAt.has_value());
      EXPECT_EQ(*info->expiredAt,
                InLocalZone(AddLocalDays(now_, c.days).instant + seconds{c.offset}));
    }
    EXPECT_EQ(info->expiredCount, c.count);
    EXPECT_EQ(info->usedCount, 0);
    // Exactly one draw per accepted share; a second one would make this list longer.
    EXPECT_THAT(kinds_, ElementsAre(!c.never)) << "forever draws alphanumeric, others numeric";
    EXPECT_EQ(info->code, c.never ? "A1000" : "10000");
    // Lets the next case expect the first code again. Refused cases skip this line, but they have
    // drawn nothing, so the counter is still 0 for them.
    next_code_ = 0;
  }
}

// A value that would make a share expired at birth is refused before anything else, for the
// styles that count with it; the others ignore it.
TEST_P(FileServiceTest, RefusesExpiryValuesThatExpireAtBirth) {
  // For "forever" and the unknown "week" the value plays no part, so 0 and -1 are accepted there.
  // The smallest integer must be refused as a bad value, not through a product that has wrapped
  // around.
  const struct {
    const char* style;
    int64_t value;
    bool refused;
  } cases[] = {
      {"day", 0, true},    {"day", -3, true},     {"hour", 0, true},      {"minute", -1, true},
      {"count", 0, true},  {"count", -4, true},   {"day", kMinInt, true}, {"minute", 1, false},
      {"count", 1, false}, {"forever", 0, false}, {"forever", -1, false}, {"week", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.style) + " " + std::to_string(c.value));
    kinds_.clear();
    // The bare check and getExpireInfo have to agree on every row.
    EXPECT_EQ(CheckExpireValue(c.value, c.style).has_value(), !c.refused);
    const Result<ExpireInfo> info = files().getExpireInfo(c.value, c.style);
    ASSERT_EQ(info.has_value(), !c.refused);
    if (!c.refused) continue;
    EXPECT_EQ(info.error().message, kBadExpireValueMessage);
    EXPECT_THAT(kinds_, IsEmpty());
    const int64_t before = RecordCount();
    // Both ways of sharing must refuse as well, and neither may leave a row or a file.
    EXPECT_FALSE(files().ShareText("t", c.value, c.style).has_value());
    EXPECT_FALSE(files().ShareFile(Upload("bytes"), "a.txt", c.value, c.style).has_value());
    EXPECT_EQ(RecordCount(), before);
    // The accepted cases only ask for expiry details and share nothing, so the data root stays
    // empty for the whole test.
    EXPECT_THAT(StoredFiles(), IsEmpty());
  }
}

struct ExtremeCase {
  const char* name;
  const char* style;
  int64_t value;
  int64_t max_save_seconds;
  bool accepted;
};

// Values at the ends of the integer range neither overflow (the sanitizer build would stop)
// nor slip past the maximum.
TEST_P(FileServiceTest, ExpireInfoAtTheEndsOfTheRange) {
  // The largest integer times 3600, or half of it times 60, does not fit in 64 bits, so the limit
  // has to be compared without forming such a product. HugeMaximum tests the other side: adding
  // that maximum to the current time would overflow, yet 3650 days must be accepted under it.
  const ExtremeCase cases[] = {
      {"HugeHours", "hour", kMaxInt, 0, false},
      {"HugeMinutes", "minute", kMaxInt / 2, 0, false},
      {"HugeDays", "day", kMaxInt, 0, false},
      {"HugeNegativeHours", "hour", kMinInt, 0, false},
      {"HugeNegativeDays", "day", kMinInt, 0, false},
      {"HugeMaximum", "day", 3650, kMaxInt, true},
  };
  for (const ExtremeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Set({{"max_save_seconds", c.max_save_seconds}});
    const Result<ExpireInfo> info = files().getExpireInfo(c.value, c.style);
    ASSERT_EQ(info.has_value(), c.accepted);
    if (!c.accepted) continue;
    ASSERT_TRUE(info->expiredAt.has_value());
    // A wrapped sum would land in the past.
    EXPECT_GT(info->expiredAt->instant, now_);
  }
}

TEST_P(FileServiceTest, RealCodesHaveTheirForms) {
  // Built without a clock or a code generator, so the service's own defaults are at work. The
  // local name hides the fixture's `files()`.
  FileService files(db(), *settings_, storage());
  // The codes are random, so a single draw could match the pattern by luck; twenty of each kind
  // make a wrong form likely to show.
  for (int i = 0; i < 20; ++i) {
    const Result<ShareAnswer> numeric = files.ShareText("t", 1, "day");
    ASSERT_TRUE(numeric.has_value());
    EXPECT_THAT(numeric->code, MatchesRegex("[1-9][0-9]{4}"));
    const Result<ShareAnswer> forever = files.ShareText("t", 1, "forever");
    ASSERT_TRUE(forever.has_value());
    EXPECT_THAT(forever->code, MatchesRegex("[A-Z0-9]{5}"));
  }
}

TEST_P(FileServiceTest, NewSharesSkipTakenCodes) {
  InsertRecord({.Code = "12345"});
  // The taken code comes up twice, so a service that retried only once would still fail here. The
  // third draw is free.
  queued_codes_ = {"12345", "12345", "54321"};
  const Result<ShareAnswer> shared = files().ShareText("text", 1, "day");
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(shared->code, "54321");
  EXPECT_EQ(RecordCount(), 2);
}

TEST_P(FileServiceTest, NewSharesGiveUpWhenEveryDrawIsTaken) {
  InsertRecord({.Code = "12345"});
  queued_codes_ = {"12345"};
  // A queue of one code that is never removed makes each draw collide.
  repeat_last_ = true;
  const Result<ShareAnswer> shared = files().ShareText("text", 1, "day");
  ASSERT_FALSE(shared.has_value());
  EXPECT_EQ(shared.error().message, kCodesExhaustedMessage);
  // The limit on draws is what ends the search. One entry per draw shows that it stops exactly
  // there.
  EXPECT_EQ(kinds_.size(), static_cast<size_t>(kMaxCodeDraws));
  EXPECT_EQ(RecordCount(), 1);
}

struct TextCase {
  const char* name;
  size_t bytes;
  bool accepted;
};

TEST_P(FileServiceTest, ShareTextBySize) {
  // 222 KiB is 222 * 1024 = 227328 bytes, and the limit itself is still accepted. An empty text is
  // a valid share.
  const TextCase cases[] = {
      {"Empty", 0, true},
      {"Exactly222KiB", 227328, true},
      {"OneByteMore", 227329, false},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text(c.bytes, 'x');
    const int64_t before = RecordCount();
    const Result<ShareAnswer> shared = files().ShareText(text, 2, "count");
    if (!c.accepted) {
      ASSERT_FALSE(shared.has_value());
      EXPECT_EQ(shared.error().message, "内容过多,建议采用文件形式");
      EXPECT_EQ(RecordCount(), before);
      continue;
    }
    ASSERT_TRUE(shared.has_value()) << shared.error().message;
    const FileCodes record = Stored(shared->code);
    EXPECT_EQ(record.Prefix, "Text");
    EXPECT_EQ(record.Suffix, "");
    EXPECT_EQ(record.FilePath, "");
    EXPECT_EQ(record.UUIDFileName, "");
    EXPECT_EQ(record.Text, text);
    EXPECT_EQ(record.Size, static_cast<int64_t>(c.bytes));
    // A count share carries two limits, the two retrievals and an expiry one calendar day ahead.
    EXPECT_EQ(record.ExpiredAt, AddLocalDays(now_, 1));
    EXPECT_EQ(record.ExpiredCount, 2);
    EXPECT_EQ(record.UsedCount, 0);
    EXPECT_EQ(record.CreatedAt, InLocalZone(now_));
  }
}

TEST_P(FileServiceTest, ShareTextRefusesAnExpiryPastTheMaximum) {
  const Result<ShareAnswer> shared = files().ShareText("text", 8, "day");
  ASSERT_FALSE(shared.has_value());
  EXPECT_EQ(shared.error().message, kTooLate);
  EXPECT_EQ(RecordCount(), 0);
}

struct SizeCase {
  const char* name;
  int64_t upload_size;
  // The size the upload claims, not the length of the bytes it writes.
  int64_t size;
  const char* refusal;  // nullptr when accepted
};

TEST_P(FileServiceTest, ShareFileBySize) {
  // The message gives the limit divided by 1024 * 1024 with two decimals: 1572864 / 1048576 is
  // 1.50, and a limit of 4 bytes shows as 0.00.
  const SizeCase cases[] = {
      {"ExactlyTheLimit", 10485760, 10485760, nullptr},
      {"OneByteOverTheLimit", 10485760, 10485761, "大小超过限制,最大为10.00 MB"},
      {"FractionalMegabytes", 1572864, 1572865, "大小超过限制,最大为1.50 MB"},
      {"TinyLimit", 4, 5, "大小超过限制,最大为0.00 MB"},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Set({{"uploadSize", c.upload_size}});
    const int64_t records = RecordCount();
    // The first case leaves its file behind, so the later refusals compare counts instead of
    // expecting an empty folder.
    const size_t stored_files = StoredFiles().size();
    bool moved = false;
    const Result<ShareAnswer> shared =
        files().ShareFile(Upload("stand-in bytes", &moved, c.size), "a.bin", 1, "day");
    if (c.refusal != nullptr) {
      ASSERT_FALSE(shared.has_value());
      EXPECT_EQ(shared.error().message, c.refusal);
      EXPECT_FALSE(moved);
      EXPECT_EQ(RecordCount(), records);
      EXPECT_EQ(StoredFiles().size(), stored_files);
      continue;
    }
    ASSERT_TRUE(shared.has_value()) << shared.error().message;
    EXPECT_TRUE(moved);
    // The record keeps the claimed size of 10485760, although only the 14 bytes of the content
    // were written.
    EXPECT_EQ(Stored(shared->code).Size, c.size);
  }
}

TEST_P(FileServiceTest, ShareFileAcceptsOnlyListedStyles) {
  bool moved = false;
  // getExpireInfo alone would take "week" as one day; for files the style must also be in the
  // configured list, and that is checked before anything is written.
  const Result<ShareAnswer> refused =
      files().ShareFile(Upload("bytes", &moved), "a.txt", 1, "week");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "过期时间类型错误");
  EXPECT_FALSE(moved);

  // The setting replaces the list rather than adding to it: "week" becomes valid and "day" stops
  // being so. The value 9 is ignored, and the share gets the one day of an unknown style.
  Set({{"expireStyle", boost::json::array{"week"}}});
  const Result<ShareAnswer> listed = files().ShareFile(Upload("bytes", &moved), "a.txt", 9, "week");
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  EXPECT_EQ(Stored(listed->code).ExpiredAt, AddLocalDays(now_, 1));
  const Result<ShareAnswer> unlisted = files().ShareFile(Upload("bytes"), "a.txt", 1, "day");
  ASSERT_FALSE(unlisted.has_value());
  EXPECT_EQ(unlisted.error().message, "过期时间类型错误");
}

TEST_P(FileServiceTest, RefusedFileExpiryStoresNothing) {
  bool moved = false;
  const Result<ShareAnswer> shared = files().ShareFile(Upload("bytes", &moved), "a.txt", 8, "day");
  ASSERT_FALSE(shared.has_value());
  EXPECT_EQ(shared.error().message, kTooLate);
  // The expiry is refused before the content is asked for, so there is no file to clean up.
  EXPECT_FALSE(moved);
  EXPECT_THAT(StoredFiles(), IsEmpty());
  EXPECT_EQ(RecordCount(), 0);
}

struct LocationCase {
  const char* storage_path;
  // What the stored path should begin with: outer slashes dropped and a single one added, or
  // nothing at all when the setting holds only slashes. It goes into a regular expression
  // unescaped, so it may contain no special characters.
  const char* prefix;
};

TEST_P(FileServiceTest, StoredFileLocation) {
  const LocationCase cases[] = {
      {"", ""}, {"/", ""}, {"//", ""}, {"/archive/", "archive/"}, {"a/b", "a/b/"},
  };
  for (const LocationCase& c : cases) {
    SCOPED_TRACE(c.storage_path);
    Set({{"storage_path", c.storage_path}});
    const Result<ShareAnswer> shared =
        files().ShareFile(Upload("report body"), "my report.pdf", 1, "forever");
    ASSERT_TRUE(shared.has_value()) << shared.error().message;
    // The answer keeps the name as uploaded. On disk and in the record the space becomes an
    // underscore.
    EXPECT_EQ(shared->name, "my report.pdf");
    const FileCodes record = Stored(shared->code);
    // The date comes from the fixture's clock. The 32 hex digits give each share its own folder,
    // so equal file names do not collide.
    EXPECT_THAT(record.FilePath,
                MatchesRegex(std::string(c.prefix) + "share/data/2024/11/05/[0-9a-f]{32}"));
    EXPECT_EQ(record.UUIDFileName, "my_report.pdf");
    EXPECT_EQ(record.Prefix, "my_report");
    EXPECT_EQ(record.Suffix, ".pdf");
    EXPECT_EQ(record.Size, 11);
    EXPECT_EQ(record.Text, "");
    EXPECT_EQ(ReadFile(root_ / record.FullFilePath()), "report body");
    std::vector<std::string> in_folder;
    for (const fs::directory_entry& e : fs::directory_iterator(root_ / record.FilePath)) {
      in_folder.push_back(e.path().filename().string());
    }
    // Exactly one entry: no temporary file is left beside the finished one.
    EXPECT_THAT(in_folder, ElementsAre("my_report.pdf"));
  }
}

TEST_P(FileServiceTest, ChunkPathUsesTheUploadId) {
  Set({{"storage_path", "/archive/"}});
  // The folders in the given name are dropped, so "../.." cannot lead out of the upload's folder.
  // Only the last extension counts as the suffix, which splits "x_y.tar.gz" into "x_y.tar" and
  // ".gz".
  const FilePathInfo info = files().GetChunkFilePathName("../../x y.tar.gz", "u123");
  // The given id stands where a whole-file share has its 32 hex digits.
  EXPECT_EQ(info.Path, "archive/share/data/2024/11/05/u123");
  EXPECT_EQ(info.Prefix, "x_y.tar");
  EXPECT_EQ(info.Suffix, ".gz");
  EXPECT_EQ(info.UUIDFileName, "x_y.tar.gz");
  EXPECT_EQ(info.SavePath, "archive/share/data/2024/11/05/u123/x_y.tar.gz");
}

// The answer names the failure's reason but not where the server keeps its files.
TEST_P(FileServiceTest, FailedStoreAnswersItsReasonWithoutPathAndKeepsNoRecord) {
  // The writer's error carries the full destination, as a real write error would. The answer must
  // keep only the part after it.
  const UploadedContent broken{
      .size = 3,
      .move_to = [](const fs::path& destination) -> Result<void> {
        return Error{"write " + destination.string() + ": No space left on device"};
      },
  };
  const Result<ShareAnswer> shared = files().ShareFile(broken, "a.txt", 1, "day");
  ASSERT_FALSE(shared.has_value());
  EXPECT_EQ(shared.error().message, "文件保存失败: No space left on device");
  EXPECT_EQ(RecordCount(), 0);
  EXPECT_THAT(StoredFiles(), IsEmpty());
}

TEST_P(FileServiceTest, CodeTakenWhileStoringIsReplaced) {
  queued_codes_ = {"11111", "22222"};
  UploadedContent content = Upload("bytes");
  // Copied out before `move_to` is replaced; calling `content.move_to` from inside the new
  // callback would recurse without end.
  FileWriter write = content.move_to;
  // This runs after "11111" was drawn and found free but before the share's own row is inserted. A
  // check at drawing time is therefore not enough, and the collision has to be noticed at the
  // insert and answered with a new draw.
  content.move_to = [&](const fs::path& destination) {
    InsertRecord({.Code = "11111", .Prefix = "Text", .Text = "a concurrent share"});
    return write(destination);
  };
  const Result<ShareAnswer> shared = files().ShareFile(content, "a.txt", 1, "day");
  ASSERT_TRUE(shared.has_value()) << shared.error().message;
  EXPECT_EQ(shared->code, "22222");
  const FileCodes record = Stored("22222");
  EXPECT_EQ(record.UUIDFileName, "a.txt");
  // The content can be asked for once only in practice, so the retry must change the code and keep
  // the file already stored.
  EXPECT_EQ(ReadFile(root_ / record.FullFilePath()), "bytes");
  EXPECT_EQ(Stored("11111").Text, "a concurrent share");
}

TEST_P(FileServiceTest, FailedInsertRemovesTheStoredFile) {
  RefuseInserts("filecodes");
  bool moved = false;
  const Result<ShareAnswer> shared = files().ShareFile(Upload("bytes", &moved), "a.txt", 1, "day");
  ASSERT_FALSE(shared.has_value());
  // Shows that the write did happen, so the empty folder below is the result of a removal and not
  // of an early refusal.
  EXPECT_TRUE(moved);
  EXPECT_THAT(StoredFiles(), IsEmpty());
  EXPECT_EQ(RecordCount(), 0);
}

TEST_P(FileServiceTest, ShareLocalFileCopiesTheFile) {
  // create_directories returns true only when it creates something, so this also checks that
  // nothing had made the local folder before.
  ASSERT_TRUE(fs::create_directories(storage().GetLocalDir()));
  const fs::path local = storage().GetLocalDir() / "my notes.txt";
  WriteFile(local, "operator's notes");
  // A mode unlike the expected one, so that a copy taking over the source's permissions would be
  // noticed.
  ASSERT_EQ(::chmod(local.c_str(), 0600), 0);

  const Result<ShareAnswer> shared = files().ShareLocalFile("my notes.txt", 1, "day");
  ASSERT_TRUE(shared.has_value()) << shared.error().message;
  EXPECT_EQ(shared->name, "my notes.txt");
  const FileCodes record = Stored(shared->code);
  EXPECT_EQ(record.UUIDFileName, "my_notes.txt");
  EXPECT_EQ(record.Size, 16);
  EXPECT_EQ(ReadFile(root_ / record.FullFilePath()), "operator's notes");
  // Sharing copies: the operator's file stays where it was, unchanged.
  EXPECT_EQ(ReadFile(local), "operator's notes");
  struct stat st {};
  ASSERT_EQ(::stat((root_ / record.FullFilePath()).c_str(), &st), 0);
  // The stored copy gets the mode of a newly created file: with a umask of 022 that is 0644,
  // whatever the source had.
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~Umask());
}

TEST_P(FileServiceTest, ShareLocalFileRefusesAnythingButAPlainLocalFile) {
  ASSERT_TRUE(fs::create_directories(storage().GetLocalDir() / "sub"));
  // Both planted files really exist, so the names that point at them are refused for where they
  // lead and not because nothing is there.
  WriteFile(root_ / "secret.txt", "not in the local folder");
  WriteFile(storage().GetLocalDir() / "sub" / "inner.txt", "in a sub-folder");
  // The last name is built with its length, 9 + 1 + 17 = 27 characters, because the constructor
  // would otherwise stop at the zero byte and test a plain "inner.txt".
  const std::string names[] = {
      "",
      ".",
      "..",
      "../secret.txt",
      "sub/inner.txt",
      "sub\\inner.txt",
      "sub",
      "missing.txt",
      std::string("inner.txt\0/../../secret.txt", 27),
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const Result<ShareAnswer> shared = files().ShareLocalFile(name, 1, "day");
    ASSERT_FALSE(shared.has_value());
    EXPECT_EQ(shared.error().message, kMissing);
  }
  EXPECT_EQ(RecordCount(), 0);
  // Just the two planted files, so no refused name led to a copy.
  EXPECT_THAT(StoredFiles(), ElementsAre("local/sub/inner.txt", "secret.txt"));
}

TEST_P(FileServiceTest, ShareLocalFileAppliesTheFileRules) {
  ASSERT_TRUE(fs::create_directories(storage().GetLocalDir()));
  WriteFile(storage().GetLocalDir() / "big.bin", "12345");
  // One byte below the file's 5, which makes the size the reason for the refusal.
  Set({{"uploadSize", 4}});
  Result<ShareAnswer> shared = files().ShareLocalFile("big.bin", 1, "day");
  ASSERT_FALSE(shared.has_value());
  EXPECT_EQ(shared.error().message, "大小超过限制,最大为0.00 MB");

  // Exactly the file's size, so that check passes and the style is what gets refused.
  Set({{"uploadSize", 5}});
  shared = files().ShareLocalFile("big.bin", 1, "week");
  ASSERT_FALSE(shared.has_value());
  EXPECT_EQ(shared.error().message, "过期时间类型错误");
  EXPECT_EQ(RecordCount(), 0);
  EXPECT_THAT(StoredFiles(), ElementsAre("local/big.bin"));
}

// A text share answers its text, an empty one included, never a download link.
TEST_P(FileServiceTest, SelectFileAnswersATextShare) {
  for (const std::string text : {"你好, world", ""}) {
    SCOPED_TRACE(text);
    const Result<ShareAnswer> shared = files().ShareText(text, 1, "day");
    ASSERT_TRUE(shared.has_value());
    const Result<SelectAnswer> answer = files().SelectFile(shared->code);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->code, shared->code);
    EXPECT_EQ(answer->name, "Text");
    // Sizes are in bytes: the first text has two characters of 3 bytes each plus 7 of ASCII, which
    // makes 13.
    EXPECT_EQ(answer->size, static_cast<int64_t>(text.size()));
    EXPECT_EQ(answer->text, text);
  }
}

TEST_P(FileServiceTest, SelectFileAnswersADownloadLink) {
  const Result<ShareAnswer> file = files().ShareFile(Upload("bytes"), "a b.txt", 1, "day");
  ASSERT_TRUE(file.has_value());
  const Result<SelectAnswer> answer = files().SelectFile(file->code);
  ASSERT_TRUE(answer.has_value());
  // Retrieval gives the name as stored, with the underscore, and not the one the uploader used.
  EXPECT_EQ(answer->name, "a_b.txt");
  EXPECT_EQ(answer->size, 5);
  EXPECT_THAT(answer->text, StartsWith("/share/download?key="));
  EXPECT_EQ(answer->text, storage().GetFileUrl(Stored(file->code)));
}

TEST_P(FileServiceTest, CountLimitedShareAnswersItsCount) {
  const Result<ShareAnswer> shared = files().ShareText("twice", 2, "count");
  ASSERT_TRUE(shared.has_value());
  // What is left after the first and the second retrieval.
  const int64_t remaining[] = {1, 0};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(files().SelectFile(shared->code).has_value());
    const FileCodes record = Stored(shared->code);
    EXPECT_EQ(record.ExpiredCount, remaining[i]);
    EXPECT_EQ(record.UsedCount, i + 1);
  }
  EXPECT_FALSE(files().SelectFile(shared->code).has_value());
  // A refused retrieval is not counted.
  EXPECT_EQ(Stored(shared->code).UsedCount, 2);
}

struct RetrievalCase {
  const char* name;
  std::optional<ZonedTime> expired_at;
  int64_t expired_count;
  bool served;
  // Only a positive count goes down; zero and negative ones stay as they are.
  int64_t count_after;
};

TEST_P(FileServiceTest, SelectFileHonoursExpiry) {
  const ZonedTime past = InLocalZone(now_ - seconds{1});
  const ZonedTime future = InLocalZone(now_ + hours{1});
  // Three rules in order. Without an expiry time the share is always served, even with a count of
  // 0. With one, a count of zero or more decides alone, so a share with 1 left is served after its
  // time. A negative count of any size leaves the decision to the time.
  const RetrievalCase cases[] = {
      {"NotCountedBeforeItsTime", future, -1, true, -1},
      {"NotCountedAfterItsTime", past, -1, false, -1},
      {"CountLeftAfterItsTime", past, 1, true, 0},
      {"CountUsedUp", future, 0, false, 0},
      {"NegativeCountIsNoLimit", future, -4, true, -4},
      {"NeverExpiresWithCountZero", std::nullopt, 0, true, 0},
  };
  int n = 0;
  for (const RetrievalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string code = std::to_string(50000 + n++);
    InsertRecord({.Code = code,
                  .Prefix = "Text",
                  .Text = "t",
                  .ExpiredAt = c.expired_at,
                  .ExpiredCount = c.expired_count});
    EXPECT_EQ(files().SelectFile(code).has_value(), c.served);
    const FileCodes record = Stored(code);
    EXPECT_EQ(record.ExpiredCount, c.count_after);
    EXPECT_EQ(record.UsedCount, c.served ? 1 : 0);
  }
  // The cases above use codes from 50000 to 50005, so this one is unknown.
  EXPECT_FALSE(files().SelectFile("99999").has_value());
}

// A database that cannot answer is the service's failure, never a missing share: the endpoints
// count a missing share as a wrong guess against the client.
TEST_P(FileServiceTest, RetrievalTellsAMissingShareFromAFailingDatabase) {
  const Result<ShareAnswer> shared = files().ShareText("kept", 1, "day");
  ASSERT_TRUE(shared.has_value());
  // Fetched while the table still exists, because CountRetrieval takes a record and is called
  // after the drop.
  const FileCodes record = Stored(shared->code);
  const Result<SelectAnswer> missing = files().SelectFile("99999");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
  EXPECT_EQ(missing.error().message, "文件不存在");

  // Dropping the table makes the three lookups below fail with a real database error.
  ASSERT_TRUE(db().Write([](Connection& c) { return Exec(c, "DROP TABLE `filecodes`"); }));
  const Result<SelectAnswer> selected = files().SelectFile(shared->code);
  const Result<FileCodes> found = files().GetByCode(shared->code);
  const Result<FileCodes> counted = files().CountRetrieval(record);
  ASSERT_FALSE(selected.has_value() || found.has_value() || counted.has_value());
  for (const Error* error : {&selected.error(), &found.error(), &counted.error()}) {
    EXPECT_EQ(error->kind, ErrorKind::kUnavailable);
    EXPECT_EQ(error->message, kServiceBusyMessage);
  }
}

TEST_P(FileServiceTest, CountRetrievalRefusesAStaleCopyOfTheLastCount) {
  const FileCodes record =
      InsertRecord({.Code = "12345", .ExpiredAt = InLocalZone(now_ + hours{1}), .ExpiredCount = 1});
  const Result<FileCodes> first = files().CountRetrieval(record);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->ExpiredCount, 0);
  EXPECT_EQ(first->UsedCount, 1);
  // The caller's copy still says one retrieval is left. The refusal shows that the row in the
  // database decides, which is what keeps two readers from both taking the last one.
  EXPECT_FALSE(files().CountRetrieval(record).has_value());

  files().DeleteFile(record.ID);
  // The copy claims no limit, yet with the row gone there is nothing to count, and that must not
  // pass as a success.
  EXPECT_FALSE(files().CountRetrieval(FileCodes{.ID = record.ID, .ExpiredCount = -1}));
}

TEST_P(FileServiceTest, ConcurrentRetrievalsNeverExceedTheCount) {
  const Result<ShareAnswer> shared = files().ShareText("twice", 2, "count");
  ASSERT_TRUE(shared.has_value());
  constexpr int kThreads = 16;
  // A retrieval reads the clock between finding the record and counting it. Holding every
  // thread there until all have arrived (or a generous timeout passes) makes all of them see
  // the record with both retrievals left before any retrieval is counted.
  std::mutex mu;
  std::condition_variable all_arrived;
  int arrived = 0;
  FileService racing(db(), *settings_, storage(), [&] {
    std::unique_lock lock(mu);
    if (++arrived == kThreads) all_arrived.notify_all();
    // Waiting releases the mutex, which lets the other threads in to arrive. Once all sixteen are
    // here, later calls return at once. The timeout keeps the test from hanging if a thread never
    // reads the clock.
    all_arrived.wait_for(lock, seconds{10}, [&] { return arrived >= kThreads; });
    return now_;
  });
  std::atomic<int> served = 0;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      if (racing.SelectFile(shared->code)) ++served;
    });
  }
  // After the joins no thread uses the captured locals, so `arrived` can be read without the lock.
  for (std::thread& t : threads) t.join();
  // Sixteen exactly: each retrieval read the clock once, so all of them did meet at the barrier.
  EXPECT_EQ(arrived, kThreads);
  // Two retrievals were allowed, so the other fourteen must lose even though each of them saw a
  // record with both left.
  EXPECT_EQ(served, 2);
  const FileCodes record = Stored(shared->code);
  EXPECT_EQ(record.UsedCount, 2);
  EXPECT_EQ(record.ExpiredCount, 0);
}

TEST_P(FileServiceTest, DeleteFileRemovesFileAndRecord) {
  const Result<ShareAnswer> shared = files().ShareFile(Upload("bytes"), "a.txt", 1, "day");
  ASSERT_TRUE(shared.has_value());
  const FileCodes record = Stored(shared->code);
  const FileCodes other = InsertRecord({.Code = "77777", .Prefix = "Text", .Text = "stays"});

  files().DeleteFile(record.ID);
  EXPECT_FALSE(files().GetById(record.ID).has_value());
  EXPECT_FALSE(fs::exists(root_ / record.FullFilePath()));
  // Only the file goes; its folder is left in place.
  EXPECT_TRUE(fs::is_directory(root_ / record.FilePath));

  // An ID without a record must be harmless, and the unrelated share stays untouched.
  files().DeleteFile(record.ID + 1000);
  EXPECT_EQ(files().GetById(other.ID), other);
}

// Two records naming one file (as an interrupted completion could once leave): removing one
// keeps the file for the other.
TEST_P(FileServiceTest, DeleteFileKeepsAFileThatAnotherRecordNames) {
  const Result<ShareAnswer> shared = files().ShareFile(Upload("bytes"), "a.txt", 1, "day");
  ASSERT_TRUE(shared.has_value());
  const FileCodes first = Stored(shared->code);
  FileCodes copy = first;
  // Zero lets the insert assign a new ID instead of clashing with the first record's.
  copy.ID = 0;
  copy.Code = "88888";
  const FileCodes second = InsertRecord(copy);

  files().DeleteFile(first.ID);
  EXPECT_FALSE(files().GetById(first.ID).has_value());
  EXPECT_EQ(ReadFile(root_ / second.FullFilePath()), "bytes");
  files().DeleteFile(second.ID);
  // With the last record that names it gone, the file goes too.
  EXPECT_FALSE(fs::exists(root_ / second.FullFilePath()));
}

struct ListCase {
  const char* name;
  int64_t page;
  int64_t size;
  const char* keyword;
  std::vector<uint64_t> ids;
  int64_t total;
};

// Counts down with both ends included: Ids(15, 6) is the ten IDs from 15 to 6. `down_to` must be
// at least 1, since an unsigned ID is never below 0 and the loop would not end.
std::vector<uint64_t> Ids(uint64_t from, uint64_t down_to) {
  std::vector<uint64_t> ids;
  for (uint64_t id = from; id >= down_to; --id) ids.push_back(id);
  return ids;
}

TEST_P(FileServiceTest, ListFiles) {
  for (uint64_t id = 1; id <= 25; ++id) {
    // The first four prefixes are there for the wildcard and case rules; the others run from
    // "file5" to "file25". So "file2" matches 20 to 25, six records, and no record is named
    // "file2" itself.
    const char* special[] = {"alpha", "a%b", "aXb", "ab"};
    InsertRecord({.ID = id,
                  .Code = std::to_string(10000 + id),
                  .Prefix = id <= 4 ? special[id - 1] : "file" + std::to_string(id)});
  }
  // The highest ID comes first, and (page - 1) * size records are skipped: page 2 of 10 skips 25
  // to 16. Page 0 with size -3 gives -1 * -3 = 3 and starts at 22. A negative skip counts as none,
  // and the extreme pages must not wrap around. "%" matches any run of characters, even an empty
  // one, and "_" exactly one, so only "a%b" finds "ab". The total ignores paging.
  const ListCase cases[] = {
      {"SecondPageOfTen", 2, 10, "", Ids(15, 6), 25},
      {"LastPartialPage", 3, 10, "", Ids(5, 1), 25},
      {"PageBeyondTheEnd", 4, 10, "", {}, 25},
      {"PageZeroSkipsNothing", 0, 10, "", Ids(25, 16), 25},
      {"NegativePageSkipsNothing", -5, 10, "", Ids(25, 16), 25},
      {"SizeZeroReturnsNone", 1, 0, "", {}, 25},
      {"NegativeSizeHasNoBound", 1, -1, "", Ids(25, 1), 25},
      {"NegativeSizeOnPageZeroSkips", 0, -3, "", Ids(22, 1), 25},
      {"HugePage", kMaxInt, 10, "", {}, 25},
      {"HugeNegativePage", kMinInt, 10, "", Ids(25, 16), 25},
      {"PercentIsAWildcard", 1, 10, "a%b", {4, 3, 2}, 3},
      {"UnderscoreIsAWildcard", 1, 10, "a_b", {3, 2}, 2},
      {"IgnoresAsciiCase", 1, 10, "AXB", {3}, 1},
      {"KeywordWithPaging", 1, 3, "file2", {25, 24, 23}, 6},
      {"KeywordLastPartialPage", 2, 4, "file2", {21, 20}, 6},
      {"KeywordPageBeyondTheEnd", 3, 3, "file2", {}, 6},
      {"KeywordSizeZero", 1, 0, "file2", {}, 6},
      {"KeywordNoBound", 1, -1, "file2", {25, 24, 23, 22, 21, 20}, 6},
      {"NoMatch", 1, 10, "nothing", {}, 0},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.name);
    const FileList list = files().ListFiles(c.page, c.size, c.keyword);
    std::vector<uint64_t> ids;
    ids.reserve(list.files.size());
    for (const FileCodes& f : list.files) ids.push_back(f.ID);
    EXPECT_THAT(ids, ElementsAreArray(c.ids));
    EXPECT_EQ(list.total, c.total);
  }
}

constexpr const char* kBadExpiry =
    "过期时间格式无效，请使用带时区的时间，如 2027-01-01T10:00:00+08:00";

// The range is that of a signed 64-bit count of nanoseconds from 1970, about 292 years each way.
constexpr const char* kOutOfRange = "过期时间超出可保存的范围（1677 至 2262 年之间）";

// Does not depend on the process's time zone, unlike LocalTime.
Instant Utc(int y, unsigned mo, unsigned d, int h, int mi, int sec) {
  return std::chrono::sys_days{std::chrono::year{y} / mo / d} + hours{h} +
         std::chrono::minutes{mi} + seconds{sec};
}

struct UpdateCase {
  const char* name;
  uint64_t id;
  const char* code;
  const char* prefix;
  const char* suffix;
  // Zero leaves the stored count alone, as an empty string does for the text fields, so an update
  // cannot set a count to 0.
  int64_t expired_count;
  const char* expired_at;
  const char* error;                       // nullptr on success
  std::function<void(FileCodes&)> change;  // applied to the expected record
};

TEST_P(FileServiceTest, UpdateFile) {
  const FileCodes original{.ID = 1,
                           .Code = "11111",
                           .Prefix = "report",
                           .Suffix = ".pdf",
                           .UUIDFileName = "report.pdf",
                           .FilePath = "share/data/2024/11/05/x",
                           .Size = 10,
                           .ExpiredAt = InLocalZone(now_ + hours{24}),
                           .ExpiredCount = 3,
                           .CreatedAt = InLocalZone(now_)};
  // Owns the code that the TakenCode case asks for, and shows that an update touches no other row.
  const FileCodes neighbour{.ID = 2, .Code = "22222", .CreatedAt = InLocalZone(now_)};
  const auto same = [](FileCodes&) {};
  // A time with a space and no offset is read as UTC, but the "T" form needs a zone. The last
  // nanosecond falls at 23:47:16.85 on 2262-04-11, so :16 fits and :17 does not, and
  // 01:47:17+02:00 is that same :17. The date is checked before the range: 2262 is no leap year,
  // so its February 29 is a format error.
  const UpdateCase cases[] = {
      {"OwnCodeIsNotRefused", 1, "11111", "", "", 0, "", nullptr, same},
      {"NewCode", 1, "33333", "", "", 0, "", nullptr, [](FileCodes& f) { f.Code = "33333"; }},
      {"AnyTextIsACode", 1, "a b", "", "", 0, "", nullptr, [](FileCodes& f) { f.Code = "a b"; }},
      {"TakenCode", 1, "22222", "notes", "", 5, "", "code已存在", same},
      {"MissingRecord", 99, "33333", "", "", 0, "", "文件不存在", same},
      {"NothingToChange", 1, "", "", "", 0, "", nullptr, same},
      {"PrefixAndSuffix", 1, "", "notes", ".txt", 0, "", nullptr,
       [](FileCodes& f) {
         f.Prefix = "notes";
         f.Suffix = ".txt";
       }},
      {"Count", 1, "", "", "", 7, "", nullptr, [](FileCodes& f) { f.ExpiredCount = 7; }},
      {"NegativeCount", 1, "", "", "", -1, "", nullptr, [](FileCodes& f) { f.ExpiredCount = -1; }},
      {"ExpiredAtIsUtc", 1, "", "", "", 0, "2025-01-02 03:04:05", nullptr,
       [](FileCodes& f) { f.ExpiredAt = InLocalZone(Utc(2025, 1, 2, 3, 4, 5)); }},
      {"ExpiredAtRfc3339", 1, "", "", "", 0, "2025-01-02T03:04:05.000Z", nullptr,
       [](FileCodes& f) { f.ExpiredAt = InLocalZone(Utc(2025, 1, 2, 3, 4, 5)); }},
      {"ExpiredAtWithOffset", 1, "", "", "", 0, "2025-01-02 03:04:05+08:00", nullptr,
       [](FileCodes& f) { f.ExpiredAt = InLocalZone(Utc(2025, 1, 1, 19, 4, 5)); }},
      {"ExpiredAtWithoutZone", 1, "", "", "", 0, "2025-01-02T03:04", kBadExpiry, same},
      {"ExpiredAtOneDigitMonth", 1, "", "", "", 0, "2025-1-02 03:04:05", kBadExpiry, same},
      {"ExpiredAtNoSuchDay", 1, "", "", "", 0, "2025-02-30 03:04:05", kBadExpiry, same},
      {"ExpiredAtHour24", 1, "", "", "", 0, "2025-01-02 24:00:00", kBadExpiry, same},
      {"BadExpiryChangesNothingElse", 1, "33333", "x", "", 5, "soon", kBadExpiry, same},
      {"ExpiredAtPastNanosecondRange", 1, "", "", "", 0, "9999-12-31 00:00:00", kOutOfRange, same},
      {"ExpiredAtLastWholeSecond", 1, "", "", "", 0, "2262-04-11 23:47:16", nullptr,
       [](FileCodes& f) { f.ExpiredAt = InLocalZone(Utc(2262, 4, 11, 23, 47, 16)); }},
      {"ExpiredAtOneSecondPastTheEnd", 1, "", "", "", 0, "2262-04-11 23:47:17", kOutOfRange, same},
      {"ExpiredAtRfc3339PastTheEnd", 1, "", "", "", 0, "2262-04-12T01:47:17+02:00", kOutOfRange,
       same},
      {"ExpiredAtBeforeTheStart", 1, "", "", "", 0, "0001-01-01T00:00:00Z", kOutOfRange, same},
      {"ExpiredAtNoSuchDayPastTheEnd", 1, "", "", "", 0, "2262-02-29 00:00:00", kBadExpiry, same},
  };
  for (const UpdateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same two rows. Their IDs are given, so they stay 1 and 2.
    Run({"DELETE FROM filecodes"});
    InsertRecord(original);
    InsertRecord(neighbour);
    const Result<void> updated =
        files().UpdateFile(c.id, c.code, c.prefix, c.suffix, c.expired_count, c.expired_at);
    if (c.error != nullptr) {
      ASSERT_FALSE(updated.has_value());
      EXPECT_EQ(updated.error().message, c.error);
    } else {
      EXPECT_TRUE(updated.has_value()) << updated.error().message;
    }
    FileCodes expected = original;
    c.change(expected);
    // The whole record is compared, so a field changed by mistake, or a refused update applied in
    // part, shows up here.
    EXPECT_EQ(files().GetById(1), expected);
    EXPECT_EQ(files().GetById(2), neighbour);
  }
}

// The console's expiry is stored in the local zone's form, as every other time, east and west of
// UTC and on either side of a daylight-saving change, and reads back as the moment it was given.
TEST_P(FileServiceTest, UpdateFileStoresTheExpiryInTheLocalForm) {
  const struct {
    const char* tz;
    const char* given;
    const char* stored;
  } cases[] = {
      {"CST-8", "2027-01-01T02:00:00Z", "2027-01-01 10:00:00+08:00"},
      {"CST-8", "2027-01-01 02:00:00", "2027-01-01 10:00:00+08:00"},
      {"PST8PDT,M3.2.0,M11.1.0", "2027-01-01T10:00:00+08:00", "2026-12-31 18:00:00-08:00"},
      {"PST8PDT,M3.2.0,M11.1.0", "2027-07-01T12:30:00.25Z", "2027-07-01 05:30:00.25-07:00"},
      {"EST5EDT,M3.2.0,M11.1.0", "2024-11-03T05:45:00Z", "2024-11-03 01:45:00-04:00"},
      {"EST5EDT,M3.2.0,M11.1.0", "2024-11-03T06:45:00Z", "2024-11-03 01:45:00-05:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.given);
    // Has to be in force while the row is written and read back, so it lives until the end of the
    // iteration.
    const ::stashly::testing::ScopedTz zone(c.tz);
    Run({"DELETE FROM filecodes"});
    const FileCodes record = InsertRecord({.Code = "11111", .Prefix = "Text", .Text = "t"});
    ASSERT_TRUE(files().UpdateFile(record.ID, "", "", "", 0, c.given).has_value());
    // Reads the column's text itself, since a parsed value would hide which zone it was written
    // in.
    EXPECT_THAT(Rows("SELECT expired_at FROM filecodes"), ElementsAre(c.stored));
    const std::optional<ZonedTime> given = ParseRfc3339(c.given);
    // RFC 3339 requires an offset, so the value given without one is checked by its stored text
    // alone.
    if (given) {
      EXPECT_EQ(Stored("11111").ExpiredAt->instant, given->instant);
    }
  }
}

}  // namespace
}  // namespace stashly
