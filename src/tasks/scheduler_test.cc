#include "tasks/scheduler.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/app_settings.h"
#include "config/file_names.h"
#include "config/test_settings.h"
#include "models/database.h"
#include "models/file_codes.h"
#include "models/schema.h"
#include "models/test_database.h"
#include "models/upload_chunk.h"
#include "scoped_tz.h"
#include "services/chunk_service.h"
#include "services/file_service.h"
#include "services/storage_service.h"
#include "utils/keyed_mutex.h"

namespace stashly {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

void Touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

class CleanupTest : public OnBothEngines<SettingsDatabaseTest> {
 protected:
  void SetUp() override {
    SettingsDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    root_ = dir_ / "data";
    fs::create_directories(root_ / "share/data");
    storage_.emplace(*settings_, root_);
    files_.emplace(db(), *settings_, *storage_);
    chunks_.emplace(db(), *settings_, *storage_, *files_, uploads_, ahead_);
  }

  // A file share whose file lies at share/data/<folder>/<name>.
  void AddShare(const std::string& code, std::optional<Instant> expires,
                const std::string& folder) {
    const FileCodes record{
        .Code = code,
        .Prefix = code,
        .UUIDFileName = code + ".txt",
        .FilePath = "share/data/" + folder,
        .ExpiredAt = expires ? std::optional(InLocalZone(*expires)) : std::nullopt,
        .ExpiredCount = -1};
    Touch(root_ / record.FullFilePath());
    ASSERT_TRUE(db().Write([&](Connection& c) { return Insert(c, record); }).has_value());
  }

  // An upload session opened at `created` with one stored chunk, its file where the chunk
  // service puts it.
  fs::path AddSession(const std::string& id, Instant created) {
    const ZonedTime at = InLocalZone(created);
    for (const int64_t index : {-1, 0}) {
      const UploadChunk row{.UploadID = id,
                            .ChunkIndex = index,
                            .ChunkHash = "h",
                            .TotalChunks = 2,
                            .FileSize = 8,
                            .ChunkSize = 4,
                            .FileName = "a.bin",
                            .CreatedAt = at,
                            .Completed = index >= 0};
      EXPECT_TRUE(db().Write([&](Connection& c) { return Insert(c, row); }).has_value());
    }
    fs::path part = root_ / "share/data" / GetDatePath(created) / id / "chunks" / id / "0.part";
    Touch(part);
    return part;
  }

  std::vector<std::string> Codes() { return Rows("SELECT code FROM filecodes ORDER BY code"); }

  fs::path root_;
  std::optional<StorageService> storage_;
  std::optional<FileService> files_;
  KeyedMutex uploads_;
  MergeAheadTable ahead_;
  std::optional<ChunkService> chunks_;
  Instant now_ =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
};

INSTANTIATE_ON_BOTH_ENGINES(CleanupTest);

TEST_P(CleanupTest, ExpiredSharesGoWithTheirFiles) {
  AddShare("11111", now_ - seconds(1), "2024/01/01/a");
  AddShare("22222", std::nullopt, "2024/01/01/b");
  AddShare("33333", now_ + seconds(1), "2024/01/02/c");
  fs::create_directories(root_ / "share/data/2023/12/31/empty");

  EXPECT_EQ(cleanExpiredFiles(db(), *settings_, *files_, now_, root_), 1);

  EXPECT_THAT(Codes(), ElementsAre("22222", "33333"));
  EXPECT_FALSE(fs::exists(root_ / "share/data/2024/01/01/a"));  // its file gone, then the folder
  EXPECT_TRUE(fs::exists(root_ / "share/data/2024/01/01/b/22222.txt"));
  EXPECT_TRUE(fs::exists(root_ / "share/data/2024/01/02/c/33333.txt"));
  EXPECT_FALSE(fs::exists(root_ / "share/data/2023"));
  EXPECT_TRUE(fs::exists(root_ / "share/data"));
}

// Expiry times count by the moment they denote, whatever offset each was stored with (the
// console once stored UTC beside local times): as texts, each of these sorts on the wrong side
// of the pass's moment.
TEST_P(CleanupTest, ExpiryComparesMomentsWhateverTheOffsets) {
  struct Row {
    const char* expired_at;
    bool removed;
  };
  struct Case {
    const char* name;
    const char* tz;
    Instant now;
    std::vector<Row> rows;
  };
  const Instant noon = std::chrono::sys_days{std::chrono::year{2024} / 6 / 1} + hours{12};
  const Instant fall_back = std::chrono::sys_days{std::chrono::year{2024} / 11 / 3} + hours{6} +
                            minutes{30};  // 01:30 of the second pass, at -05:00
  const Case cases[] = {
      {"EastOfUtc",
       "CST-8",
       noon,
       {{"2024-06-01 17:59:59+00:00", false},  // six hours ahead
        {"2024-06-01 19:59:59+08:00", true},
        {"2024-06-01 11:59:59+00:00", true},
        {"2024-06-01 20:00:00+08:00", false}}},  // exactly now stays
      {"WestOfUtc",
       "PST8PDT,M3.2.0,M11.1.0",
       noon,
       {{"2024-06-01 11:00:00+00:00", true},  // an hour ago
        {"2024-06-01 04:59:59-07:00", true},
        {"2024-06-01 13:00:00+00:00", false},
        {"2024-06-01 05:00:01-07:00", false}}},
      {"AcrossDaylightSaving",
       "EST5EDT,M3.2.0,M11.1.0",
       fall_back,
       {{"2024-11-03 01:45:00-04:00", true},  // the first 01:45, before the clocks went back
        {"2024-11-03 01:15:00-05:00", true},
        {"2024-11-03 01:45:00-05:00", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ::stashly::testing::ScopedTz zone(c.tz);
    Run({"DELETE FROM filecodes"});
    std::vector<std::string> kept;
    int n = 0;
    for (const Row& row : c.rows) {
      const std::string code = std::to_string(30000 + n++);
      Run(
          {"INSERT INTO filecodes (code, prefix, text, expired_at, expired_count, created_at) "
           "VALUES ('" +
           code + "', 'Text', 'x', '" + row.expired_at + "', -1, '2024-01-01 00:00:00+00:00')"});
      if (!row.removed) kept.push_back(code);
    }
    cleanExpiredFiles(db(), *settings_, *files_, c.now, root_);
    EXPECT_THAT(Codes(), ElementsAreArray(kept));
  }
}

TEST_P(CleanupTest, FoldersStayUnlessStorageIsLocal) {
  fs::create_directories(root_ / "share/data/2023/12/31");
  settings_->UpdateConfig({{"file_storage", "s3"}});
  cleanExpiredFiles(db(), *settings_, *files_, now_, root_);
  EXPECT_TRUE(fs::exists(root_ / "share/data/2023/12/31"));
  settings_->UpdateConfig({{"file_storage", "local"}});
  cleanExpiredFiles(db(), *settings_, *files_, now_, root_);
  EXPECT_FALSE(fs::exists(root_ / "share/data/2023"));
  EXPECT_TRUE(fs::exists(root_ / "share/data"));
}

TEST_P(CleanupTest, EmptyFolderSweepKeepsFilesAndTheTop) {
  const fs::path top = root_ / "share/data";
  fs::create_directories(top / "a/b/c");
  Touch(top / "a/keep.txt");
  fs::create_directories(top / "d/e");
  fs::create_directories(dir_ / "outside/deep");
  fs::create_directory_symlink(dir_ / "outside", top / "link");
  cleanEmptyDirectories(top);
  EXPECT_TRUE(fs::exists(top / "a/keep.txt"));
  EXPECT_FALSE(fs::exists(top / "a/b"));
  EXPECT_FALSE(fs::exists(top / "d"));
  EXPECT_TRUE(fs::exists(dir_ / "outside/deep"));  // links are not followed
  cleanEmptyDirectories(top / "d");                // a folder that is gone: nothing happens
  EXPECT_TRUE(fs::exists(top));
}

TEST_P(CleanupTest, UploadSessionsOlderThanADayGo) {
  const fs::path old_part = AddSession(std::string(32, 'a'), now_ - hours(25));
  const fs::path young_part = AddSession(std::string(32, 'b'), now_ - hours(23));
  EXPECT_EQ(cleanIncompleteUploads(db(), *chunks_, now_), 1);
  EXPECT_THAT(Rows("SELECT DISTINCT upload_id FROM uploadchunk"),
              ElementsAre(std::string(32, 'b')));
  EXPECT_FALSE(fs::exists(old_part.parent_path().parent_path()));  // the chunks folder
  EXPECT_TRUE(fs::exists(young_part));
}

// A chunk being stored holds its upload's lock; the cleanup waits for it, so the chunk's row and
// file go with the session instead of staying behind.
TEST_P(CleanupTest, UploadSessionCleanupWaitsForTheUploadsLock) {
  const std::string id(32, 'c');
  const fs::path part = AddSession(id, now_ - hours(25));
  std::optional<KeyedMutex::Guard> storing(std::in_place, uploads_, id);
  std::thread cleanup([&] { cleanIncompleteUploads(db(), *chunks_, now_); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(fs::exists(part));  // still waiting
  const fs::path late = part.parent_path() / "1.part";
  Touch(late);  // what the chunk in progress stores, row included
  const UploadChunk row{.UploadID = id,
                        .ChunkIndex = 1,
                        .ChunkHash = "h",
                        .TotalChunks = 2,
                        .FileSize = 8,
                        .ChunkSize = 4,
                        .FileName = "a.bin",
                        .Completed = true};
  ASSERT_TRUE(db().Write([&](Connection& c) { return Insert(c, row); }).has_value());
  storing.reset();
  cleanup.join();
  EXPECT_THAT(Rows("SELECT DISTINCT upload_id FROM uploadchunk"), ElementsAre());
  EXPECT_FALSE(fs::exists(late));
}

// A clock that moves only when the loop waits or a pass works.
struct TickerCase {
  const char* name;
  std::vector<int> pass_minutes;  // how long each pass takes
  std::vector<int> starts;        // minutes after creation at which each pass starts
};

TEST(RunTickerTest, KeepsAtMostOnePendingTick) {
  const TickerCase cases[] = {
      {"QuickPassesRunAtEachTick", {1, 1, 1}, {10, 20, 30}},
      {"PeriodsCountFromCreationNotFromPassEnd", {7, 7, 7}, {10, 20, 30}},
      {"ATickDuringAPassRunsRightAfter", {15, 1, 1}, {10, 25, 30}},
      {"FurtherTicksAreDropped", {35, 1, 1}, {10, 45, 50}},
  };
  for (const TickerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TickerClock::TimePoint created{};
    TickerClock::TimePoint now = created;
    std::vector<int> starts;
    const TickerClock clock{
        .now = [&] { return now; },
        .sleep_until = [&](TickerClock::TimePoint t) { now = std::max(now, t); },
    };
    RunTicker(
        created, minutes(10), clock,
        [&] {
          starts.push_back(static_cast<int>((now - created) / minutes(1)));
          now += minutes(c.pass_minutes[starts.size() - 1]);
        },
        [&] { return starts.size() < c.pass_minutes.size(); });
    EXPECT_THAT(starts, ElementsAreArray(c.starts));
  }
}

// Stop ends a loop that waits for a distant tick at once; a pass in progress runs to its end
// first, and none starts after it.
TEST(TimedLoopTest, StopWaitsForThePassInProgressOnly) {
  {
    TimedLoop idle(hours(1), [] { ADD_FAILURE() << "no tick came"; });
    idle.Stop();  // would take an hour if the wait were not woken
  }
  std::promise<void> started;
  std::promise<void> release;
  std::atomic<int> passes{0};
  std::atomic<bool> finished{false};
  TimedLoop busy(std::chrono::milliseconds(1), [&] {
    if (passes++ > 0) return;
    started.set_value();
    release.get_future().wait();
    finished = true;
  });
  started.get_future().wait();
  bool finished_when_stopped = false;
  std::thread stopper([&] {
    busy.Stop();
    finished_when_stopped = finished;
  });
  // A Stop that did not wait would return during this pause, before the pass ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release.set_value();
  stopper.join();
  EXPECT_TRUE(finished_when_stopped);
  EXPECT_EQ(passes, 1);
}

TEST(KeyedMutexTest, DropsEntriesOnceUnused) {
  KeyedMutex locks;
  {
    const KeyedMutex::Guard a = locks.Lock("a");
    const KeyedMutex::Guard b = locks.Lock("b");
    EXPECT_EQ(locks.size(), 2u);
  }
  EXPECT_EQ(locks.size(), 0u);
}

}  // namespace
}  // namespace stashly
