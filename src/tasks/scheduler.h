#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "models/db_time.h"

namespace stashly {

class AppSettings;
class ChunkService;
class Database;
class FileService;

// The background cleanup: expired shares, upload sessions older than a day, empty folders, and
// what interrupted writes left behind. Every job starts from the database and the disk and keeps
// nothing between passes; failures are ignored item by item. The jobs may run beside requests
// and each other; the removal of an upload session takes that upload's lock.

class TimedLoop;

// The cleanup jobs on threads of their own. Owned by the app, which stops it (or destroys it,
// which stops it too) before the database closes; everything it refers to must outlive it. Not
// thread-safe: one owner starts and stops it.
class Scheduler {
 public:
  // Told after each pass of a job: its name ("expired_files", "incomplete_uploads",
  // "leftovers") and how many shares or upload sessions it removed.
  using Observer = std::function<void(std::string_view job, int64_t removed)>;

  // `files` and `chunks` are the app's services; `data_root` holds the stored files.
  Scheduler(Database& db, const AppSettings& settings, FileService& files, ChunkService& chunks,
            std::filesystem::path data_root, Observer observer = {});
  ~Scheduler();  // stops
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the two timed loops (expired shares every 10 minutes; old upload sessions, then the
  // leftover sweep, every hour; periods counted from now) and, on a thread of its own, the
  // expired-share job once; returns at once. Call once.
  void StartScheduler();

  // Ends every job and waits for its thread: a loop that waits for its next tick ends at once,
  // a pass in progress (the one at start-up included) runs to its end first, and no pass starts
  // after. Further calls do nothing.
  void Stop();

 private:
  Database& db_;
  const AppSettings& settings_;
  FileService& files_;
  ChunkService& chunks_;
  const std::filesystem::path data_root_;
  const Observer observer_;
  std::unique_ptr<TimedLoop> expired_files_;
  std::unique_ptr<TimedLoop> incomplete_uploads_;
  std::thread first_pass_;
};

// Removes every share whose expiry moment lies before `now` (compared as moments, whatever offset
// each stored time carries), with its stored file, through `files`; then, when the setting
// `file_storage` is "local", sweeps empty folders below `data_root`/share/data. Logs its start
// and how many shares it found. Answers how many it removed.
int64_t cleanExpiredFiles(Database& db, const AppSettings& settings, FileService& files,
                          Instant now, const std::filesystem::path& data_root);

// Removes every upload session created more than 24 hours before `now` through
// ChunkService::DiscardStaleSession: its chunk files, a merged file that no share holds, and
// all its rows, under the upload's lock, so that a chunk being stored meanwhile is either refused
// or removed with the rest. Answers how many it removed.
int64_t cleanIncompleteUploads(Database& db, ChunkService& chunks, Instant now);

// SweepLeftovers beside a running server: leftovers older than kLeftoverMargin, in the share
// folders below `data_root` and in its spill folder ".uploads".
void sweepLeftovers(Database& db, const AppSettings& settings, Instant now,
                    const std::filesystem::path& data_root);

// Removes the empty folders below `dir`, deepest first; `dir` itself stays, files stay, and
// symbolic links are neither followed nor removed.
void cleanEmptyDirectories(const std::filesystem::path& dir);

// What a timed loop needs from a clock: the time, and a wait until a moment.
struct TickerClock {
  using TimePoint = std::chrono::steady_clock::time_point;
  std::function<TimePoint()> now;
  std::function<void(TimePoint)> sleep_until;
};

// Runs `pass` after each tick of a timer whose ticks fall at `created` + k × `period` (k >= 1).
// Passes never overlap. A tick that falls during a pass is kept, at most one: the next pass then
// starts as soon as the busy one ends, and further ticks meanwhile are dropped. Returns when
// `keep_going` answers false, which it is asked before each wait and after it.
void RunTicker(TickerClock::TimePoint created, std::chrono::nanoseconds period,
               const TickerClock& clock, const std::function<void()>& pass,
               const std::function<bool()>& keep_going);

// RunTicker on a thread of its own, with a timer created at construction, until Stop.
class TimedLoop {
 public:
  TimedLoop(std::chrono::nanoseconds period, std::function<void()> pass);
  ~TimedLoop();  // stops
  TimedLoop(const TimedLoop&) = delete;
  TimedLoop& operator=(const TimedLoop&) = delete;

  // Wakes the loop if it waits for a tick, lets a pass in progress finish, and joins the thread.
  // Called by the owner only; further calls return at once.
  void Stop();

 private:
  std::mutex mu_;
  std::condition_variable_any woken_;
  std::jthread thread_;  // last: it uses the members above
};

}  // namespace stashly
