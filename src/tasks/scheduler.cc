/*
 * Runs the cleanup jobs on background threads and holds the jobs themselves. StartScheduler wraps
 * each job in a lock shared between nodes and gives it to a TimedLoop, whose thread drives
 * RunTicker with the steady clock; one extra thread runs the expired-share job at once. The jobs
 * get the current time as an argument and work from fresh database reads, while the loops keep
 * only their timer state. Stop must finish before the services and the database go away, because
 * running passes use them by reference.
 */
#include "tasks/scheduler.h"

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "config/app_settings.h"
#include "config/data_root.h"
#include "config/setting_keys.h"
#include "models/database.h"
#include "models/file_codes.h"
#include "models/upload_chunk.h"
#include "services/chunk_service.h"
#include "services/file_service.h"
#include "tasks/leftover_sweep.h"
#include "utils/file_util.h"
#include "utils/log.h"

namespace stashly {
namespace {

namespace fs = std::filesystem;

constexpr auto kExpiredFilesPeriod = std::chrono::minutes(10);
constexpr auto kIncompleteUploadsPeriod = std::chrono::hours(1);
constexpr auto kUploadSessionLifetime = std::chrono::hours(24);

}  // namespace

// With created = 0 and a period of 10, the first pass starts at 10. If it ends at 35, `next` is
// 20, so a tick is pending and `next` grows by ((35 - 20) / 10 + 1) * 10 = 20 to 40. The second
// pass starts at 35 at once, the tick at 30 is dropped, and the rhythm continues at 40.
void RunTicker(TickerClock::TimePoint created, std::chrono::nanoseconds period,
               const TickerClock& clock, const std::function<void()>& pass,
               const std::function<bool()>& keep_going) {
  TickerClock::TimePoint next = created + period;
  bool pending = false;  // a tick fell during the last pass
  while (keep_going()) {
    if (!pending) {
      clock.sleep_until(next);
      // The sleep also ends early on a stop request, and no pass may start then.
      if (!keep_going()) return;
      next += period;
    }
    pass();
    const TickerClock::TimePoint now = clock.now();
    pending = now >= next;
    if (pending) next += ((now - next) / period + 1) * period;  // the kept tick, and no more
  }
}

TimedLoop::TimedLoop(std::chrono::nanoseconds period, std::function<void()> pass)
    : thread_([this, created = std::chrono::steady_clock::now(), period,
               pass = std::move(pass)](std::stop_token stop) {
        const TickerClock clock{
            .now = [] { return std::chrono::steady_clock::now(); },
            .sleep_until =
                [this, &stop](TickerClock::TimePoint t) {
                  std::unique_lock lock(mu_);
                  // The predicate is always false, so a spurious wake-up goes back to waiting;
                  // only the deadline or a stop request ends the wait.
                  woken_.wait_until(lock, stop, t, [] { return false; });
                },
        };
        RunTicker(created, period, clock, pass, [&stop] { return !stop.stop_requested(); });
      }) {}

TimedLoop::~TimedLoop() { Stop(); }

void TimedLoop::Stop() {
  thread_.request_stop();  // wakes the wait through its stop token
  if (thread_.joinable()) thread_.join();
}

Scheduler::Scheduler(Database& db, const AppSettings& settings, FileService& files,
                     ChunkService& chunks, fs::path data_root, Observer observer)
    : db_(db),
      settings_(settings),
      files_(files),
      chunks_(chunks),
      data_root_(std::move(data_root)),
      observer_(std::move(observer)) {}

Scheduler::~Scheduler() { Stop(); }

void Scheduler::StartScheduler() {
  const auto report = [this](std::string_view job, int64_t removed) {
    // Calling an empty std::function throws, and the observer is optional.
    if (observer_) observer_(job, removed);
  };
  // Each job runs on one node at a time: a node that finds another one running it skips the pass.
  const auto expired_files = [this, report] {
    const std::optional<Database::NodeLock> alone = db_.TryLockAcrossNodes("job:expired_files");
    if (!alone) return;
    report("expired_files", cleanExpiredFiles(db_, settings_, files_, SystemNow(), data_root_));
  };
  expired_files_ = std::make_unique<TimedLoop>(kExpiredFilesPeriod, expired_files);
  incomplete_uploads_ = std::make_unique<TimedLoop>(kIncompleteUploadsPeriod, [this, report] {
    const std::optional<Database::NodeLock> alone = db_.TryLockAcrossNodes("job:uploads");
    if (!alone) return;
    report("incomplete_uploads", cleanIncompleteUploads(db_, chunks_, SystemNow()));
    // Runs after the sessions are discarded, under the same lock, so the sweep already sees the
    // database without their rows.
    sweepLeftovers(db_, settings_, SystemNow(), data_root_);
    // The sweep returns no count, so the number is always 0 here and only tells that the pass
    // ended.
    report("leftovers", 0);
  });
  // The loop's first tick comes a full period later, so this covers start-up. Assigning to a
  // std::thread that is still joinable terminates the process, which is why a second start is not
  // allowed.
  first_pass_ = std::thread(expired_files);
}

void Scheduler::Stop() {
  // Both pointers are null if the scheduler was never started. The first pass has no stop signal
  // and can only be waited for.
  if (expired_files_) expired_files_->Stop();
  if (incomplete_uploads_) incomplete_uploads_->Stop();
  if (first_pass_.joinable()) first_pass_.join();
}

int64_t cleanExpiredFiles(Database& db, const AppSettings& settings, FileService& files,
                          Instant now, const fs::path& data_root) {
  log::Info("开始清理过期文件...");
  const Result<std::vector<FileCodes>> expired = db.Read([&](Connection& conn) {
    return Find<FileCodes>(conn,
                           "WHERE `expired_at` IS NOT NULL AND `expired_at` < ? AND "
                           "instant_ns(`expired_at`) < ?",
                           DayTextAfter(now), InstantNs(now));
  });
  // A failed read counts as no expired shares, and the folder cleanup below still runs.
  const std::vector<FileCodes> records = expired ? *expired : std::vector<FileCodes>{};
  for (const FileCodes& record : records) {
    try {
      files.RemoveShare(record);
    } catch (const std::exception& e) {
      log::Info("清理文件异常 code=" + record.Code + ": " + e.what());
    }
  }
  const fs::path share_data = data_root / "share" / "data";
  std::error_code error;
  // Comes after the removals so that folders they emptied go in the same pass. A missing folder
  // makes the check false.
  if (settings.GetString(setting::kFileStorage) == "local" && fs::is_directory(share_data, error)) {
    cleanEmptyDirectories(share_data);
  }
  log::Info("过期文件清理完成，清理了 " + std::to_string(records.size()) + " 个文件");
  return static_cast<int64_t>(records.size());
}

int64_t cleanIncompleteUploads(Database& db, ChunkService& chunks, Instant now) {
  int64_t removed = 0;
  log::Info("开始清理未完成的分片上传...");
  const Instant cutoff = now - kUploadSessionLifetime;
  const Result<std::vector<UploadChunk>> found = db.Read([&](Connection& conn) {
    return Find<UploadChunk>(conn, "WHERE `chunk_index` = ? AND instant_ns(`created_at`) < ?", -1,
                             InstantNs(cutoff));
  });
  for (const UploadChunk& session : found ? *found : std::vector<UploadChunk>{}) {
    try {
      // Found again under the upload's lock: it may have completed or been cancelled meanwhile.
      if (!chunks.DiscardStaleSession(session.UploadID, cutoff)) continue;
      // Reached only after a successful discard, so sessions that were skipped or threw are not
      // counted.
      ++removed;
      log::Info("已清理过期上传会话 upload_id=" + session.UploadID);
    } catch (const std::exception& e) {
      log::Info("清理上传会话异常 upload_id=" + session.UploadID + ": " + e.what());
    }
  }
  log::Info("未完成分片上传清理完成");
  return removed;
}

void sweepLeftovers(Database& db, const AppSettings& settings, Instant now,
                    const fs::path& data_root) {
  // Requests may be writing meanwhile, so the margin must stay well above zero here.
  SweepLeftovers(db, settings, data_root, SpillDir(data_root), now, kLeftoverMargin);
}

// Each folder is emptied of its subfolders before it is tested itself, so a chain collapses in one
// call: an empty 2024/11/05 loses 05, then 11, then 2024. The listing is complete before the first
// removal, so deleting does not disturb the iterator.
void cleanEmptyDirectories(const fs::path& dir) {
  std::error_code error;
  std::vector<fs::path> folders;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    if (it->symlink_status(ignored).type() == fs::file_type::directory) {
      folders.push_back(it->path());
    }
  }
  if (error && folders.empty()) return;
  std::sort(folders.begin(), folders.end());
  for (const fs::path& folder : folders) {
    cleanEmptyDirectories(folder);
    std::error_code ignored;
    // fs::remove deletes a folder only while it is empty, so a file that arrives after the check
    // makes the removal fail and is kept.
    if (IsDirectoryEmpty(folder)) fs::remove(folder, ignored);
  }
}

}  // namespace stashly
