#pragma once

#include <filesystem>
#include <memory>

#include <boost/asio/thread_pool.hpp>

#include "app/metrics.h"
#include "config/app_settings.h"
#include "config/server_settings.h"
#include "handlers/admin_handler.h"
#include "handlers/chunk_handler.h"
#include "handlers/guards.h"
#include "handlers/health_handler.h"
#include "handlers/index_handler.h"
#include "handlers/share_handler.h"
#include "http/router.h"
#include "http/server.h"
#include "models/database.h"
#include "models/database_rate_limiter.h"
#include "services/chunk_service.h"
#include "services/dashboard_service.h"
#include "services/file_service.h"
#include "services/health.h"
#include "services/merge_ahead_table.h"
#include "services/storage_service.h"
#include "tasks/scheduler.h"
#include "utils/disk_reserve.h"
#include "utils/jwt_util.h"
#include "utils/keyed_mutex.h"
#include "utils/request_limiter.h"
#include "utils/unique_fd.h"

namespace stashly {

// The one place that builds the service: it owns the database, the settings, the storage and
// share services, the limiters, the token signer, the handlers, the scheduler and the server,
// built in the start-up order by the order of the members below and torn down in reverse.
// Everything else receives references to what it uses.
//
// Construction prepares the data root, opens and migrates the database, loads the settings,
// unpacks the themes, removes what an earlier process left half done and registers the routes;
// a failure there ends the process with its log line, as start-up failures always have. Serve
// then runs the server until a stop signal and stops the rest in order.
class App {
 public:
  App(Deployment deployment, std::filesystem::path data_root);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Starts the cleanup jobs, listens and serves until the graceful stop has ended; then stops
  // the jobs and closes the database. Returns the process's exit status.
  int Serve();

 private:
  void registerRoutes();
  // Listens on STASHLY_METRICS_LISTEN and serves /metrics there on a thread of its own.
  void startMetrics();
  // What the server tells of each request: counted for the metrics when they are served.
  std::function<void(const FinishedRequest&)> requestObserver();

  const Deployment deployment_;
  const std::filesystem::path data_root_;
  const UniqueFd data_lock_;  // held while this process alone serves the data root
  Metrics metrics_;           // reads the database, the disk and the server only when scraped
  Database db_;
  AppSettings settings_;
  const DiskReserve disk_;
  StorageService storage_;
  FileService files_;
  KeyedMutex upload_locks_;  // one lock per upload id, for chunks, cancels, completions, cleanup
  MergeAheadTable merges_ahead_;  // uploads merged as their chunks arrive
  ChunkService chunks_;
  // Runs the merges ahead of chunked uploads' completion once each chunk is answered: one
  // thread, so that they never take more than one core from the requests. Stopped before the
  // database closes; a merge it drops is left to the completion.
  boost::asio::thread_pool merge_thread_{1};
  DashboardService dashboard_;
  HealthCheck health_check_;
  const JWTUtil signer_;  // secret = the administrator password in force at each use
  const RequestGuards guards_;

  // Shared by every node on PostgreSQL, in this process's memory on SQLite. Only the login
  // attempts are refused while the database cannot count them (see DatabaseRateLimiter).
  using OnFailure = DatabaseRateLimiter::OnFailure;
  const std::unique_ptr<RequestLimiter> retrieval_errors_ =  // failed retrievals and downloads
      MakeRequestLimiter(db_, "retrieval_errors", 1, 1, OnFailure::kAllow);
  const std::unique_ptr<RequestLimiter> shares_ =  // successful shares
      MakeRequestLimiter(db_, "shares", 10, 1, OnFailure::kAllow);
  const std::unique_ptr<RequestLimiter> completions_ =  // successful chunked-upload completions
      MakeRequestLimiter(db_, "completions", 10, 1, OnFailure::kAllow);
  const std::unique_ptr<RequestLimiter> logins_ =
      MakeRequestLimiter(db_, "logins", AdminHandler::kLoginAttempts,
                         AdminHandler::kLoginCooldownMinutes, OnFailure::kRefuse);

  IndexHandler index_;
  ShareHandler share_;
  ChunkHandler chunk_;
  AdminHandler admin_;
  HealthHandler health_;

  Scheduler scheduler_;
  // With a database that other nodes share: reads the settings again every few seconds, so that
  // a change made on another node is in force here too. Started by Serve.
  std::unique_ptr<TimedLoop> settings_refresh_;
  Router router_;
  Server server_;
  // STASHLY_METRICS_LISTEN's own server and its thread, when it is set.
  Router metrics_router_;
  std::optional<Server> metrics_server_;
  std::thread metrics_thread_;
};

}  // namespace stashly
