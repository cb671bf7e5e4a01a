#include "app/app.h"

#include <chrono>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>
#include <sys/stat.h>

#include "config/data_root.h"
#include "config/initial_password.h"
#include "http/middleware.h"
#include "middleware/cors.h"
#include "models/schema.h"
#include "models/upload_chunk.h"
#include "ops/stop_signals.h"
#include "tasks/leftover_sweep.h"
#include "themes/embed.h"
#include "utils/log.h"

namespace stashly {
namespace {

// How soon a settings change made on another node is in force on this one.
constexpr std::chrono::seconds kSettingsRefreshPeriod{2};

// Creates the data root and its spill folder, and takes the lock that tells this process whether
// it serves the folder alone. A folder made here gets 0755 whatever the file-creation mask; an
// existing one keeps the mode its operator gave it.
UniqueFd PrepareDataRoot(const std::filesystem::path& root) {
  std::error_code ignored;
  if (std::filesystem::create_directories(root, ignored)) ::chmod(root.c_str(), 0755);
  std::filesystem::create_directories(SpillDir(root), ignored);
  return LockFolder(root);
}

// Opens and migrates the database and answers the administrator password for a first start.
std::string OpenStore(Database& db, const std::filesystem::path& root) {
  if (const Result<void> opened = db.Open(); !opened) {
    log::Fatal("数据库连接失败:" + opened.error().message);
  }
  if (const Result<void> migrated = MigrateSchema(db); !migrated) {
    log::Fatal("数据表迁移失败:" + migrated.error().message);
  }
  Result<std::string> admin_password = InitialAdminPassword(root);
  if (!admin_password) log::Fatal(admin_password.error().message);
  return std::move(*admin_password);
}

// The deployment's connection settings, with what the server needs from the rest of the app.
ServerOptions ServerOptionsOf(const Deployment& deployment, const RequestGuards& guards,
                              const std::filesystem::path& root,
                              std::function<void(const FinishedRequest&)> on_request) {
  ServerOptions options = deployment.server;
  options.on_request = std::move(on_request);
  options.shared_peer = [&proxies = deployment.proxies](const boost::asio::ip::address& peer) {
    return proxies.Contains(peer);
  };
  options.client_address = [&guards](const Request& request) {
    return guards.ClientAddress(request);
  };
  options.io_threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  options.limits.spill_dir = SpillDir(root);
  return options;
}

// "30", "0.5": a duration in seconds for a log line.
std::string Seconds(std::chrono::milliseconds duration) {
  std::string text = std::to_string(duration.count() / 1000);
  if (const auto millis = duration.count() % 1000; millis != 0) {
    text += "." + std::to_string(1000 + millis).substr(1);
    text.erase(text.find_last_not_of('0') + 1);
  }
  return text;
}

// What the first stop signal, and the end of the grace period after it, do to the server.
StopSignals::Actions StopActions(Server& server, std::chrono::milliseconds grace) {
  return {
      .begin =
          [&server, grace](std::string_view signal) {
            const size_t busy = server.Drain();
            log::Info("收到 " + std::string(signal) + " 信号，已停止接收新连接，等待 " +
                      std::to_string(busy) + " 个进行中的请求完成，最多 " + Seconds(grace) + " 秒");
          },
      .overdue =
          [&server, grace] {
            const size_t cut = server.Stop();
            log::Info(Seconds(grace) + " 秒已到，关闭剩余的 " + std::to_string(cut) + " 个连接");
          },
  };
}

}  // namespace

App::App(Deployment deployment, std::filesystem::path data_root)
    : deployment_(std::move(deployment)),
      data_root_(std::move(data_root)),
      data_lock_(PrepareDataRoot(data_root_)),
      metrics_(Metrics::Gauges{
          .open_connections = [this] { return server_.OpenConnections(); },
          .uploads_in_progress = [this]() -> std::optional<int64_t> {
            const Result<int64_t> open = db_.Read([](Connection& conn) {
              return Count<UploadChunk>(conn, "WHERE `chunk_index` = ?", -1);
            });
            return open ? std::optional<int64_t>(*open) : std::nullopt;
          },
          .free_disk_bytes = [this] { return disk_.FreeBytes(); },
      }),
      db_(deployment_.database_url.empty() ? DatabasePath(data_root_).string()
                                           : deployment_.database_url),
      settings_(db_, OpenStore(db_, data_root_)),
      disk_(data_root_, deployment_.min_free_disk),
      storage_(settings_, data_root_),
      files_(db_, settings_, storage_),
      chunks_(db_, settings_, storage_, files_, upload_locks_, merges_ahead_, &disk_,
              [this](std::function<void()> task) {
                boost::asio::post(merge_thread_, std::move(task));
              }),
      dashboard_(db_),
      health_check_(db_, data_root_),
      signer_(AdminJWTUtil(settings_)),
      guards_(settings_, signer_, deployment_.proxies),
      index_(settings_),
      share_(guards_, settings_, files_, storage_, disk_, {*retrieval_errors_, *shares_}),
      chunk_(guards_, chunks_, disk_, *completions_),
      admin_(guards_, signer_, settings_, files_, storage_, dashboard_, disk_, *logins_),
      health_(health_check_),
      scheduler_(
          db_, settings_, files_, chunks_, data_root_,
          [this](std::string_view job, int64_t removed) { metrics_.SchedulerPass(job, removed); }),
      server_(router_, ServerOptionsOf(deployment_, guards_, data_root_, requestObserver())) {
  if (deployment_.metrics_listen) {
    db_.SetWriteObserver([this](auto took) { metrics_.DatabaseWrite(took); });
  }
  settings_.LoadConfig();
  InitThemes();
  // Everything at once when this process holds the data root alone, which it then does for its
  // whole life; only old leftovers when another process serves the same folder, or may: nodes
  // that share a PostgreSQL database share the folder too, over a file system whose locks need
  // not reach every node.
  const bool alone = data_lock_.valid() && db_.dialect() == SqlDialect::kSqlite;
  const std::chrono::nanoseconds margin =
      alone ? std::chrono::nanoseconds(0) : std::chrono::nanoseconds(kLeftoverMargin);
  SweepLeftovers(db_, settings_, data_root_, SpillDir(data_root_), std::chrono::system_clock::now(),
                 margin);
  server_.Use(Recovery());
  server_.Use(CORS());
  registerRoutes();
}

int App::Serve() {
  scheduler_.StartScheduler();
  if (db_.dialect() == SqlDialect::kPostgres) {
    settings_refresh_ =
        std::make_unique<TimedLoop>(kSettingsRefreshPeriod, [this] { settings_.Refresh(); });
  }
  const uint16_t port = deployment_.port;
  const Result<void> listening = server_.Listen(port);
  // Before the banner, so that everything is up once it shows.
  if (listening) startMetrics();
  const std::string address = ":" + std::to_string(listening ? server_.port() : port);
  log::Info("==============================");
  log::Info("Stashly 文件快传 启动成功");
  log::Info("服务监听地址：0.0.0.0" + address);
  log::Info("==============================");
  if (!listening) {
    log::Fatal("服务启动失败，端口" + address + "被占用：" + listening.error().message);
  }

  // The graceful stop: refuse new connections, let requests in flight finish within the grace
  // period, then stop the cleanup jobs and fold the write-ahead log into the database.
  const std::chrono::milliseconds grace = deployment_.shutdown_grace;
  StopSignals signals(grace, StopActions(server_, grace));
  const Result<void> served = server_.Serve();
  if (!served) log::Fatal("服务启动失败，端口" + address + "被占用：" + served.error().message);
  signals.Settled();
  log::Info("HTTP 服务已停止");
  if (metrics_server_) {
    metrics_server_->Stop();
    metrics_thread_.join();
  }
  scheduler_.Stop();
  merge_thread_.stop();
  merge_thread_.join();
  if (settings_refresh_) settings_refresh_->Stop();
  log::Info("定时任务已停止");
  if (const Result<void> closed = db_.Close(); !closed) {
    log::Info("数据库日志未能完全写回：" + closed.error().message);
  }
  log::Info("数据库已关闭");
  log::Info("服务已退出");
  return 0;
}

std::function<void(const FinishedRequest&)> App::requestObserver() {
  // Only counted when someone reads the figures.
  if (!deployment_.metrics_listen) return {};
  return [this](const FinishedRequest& request) {
    metrics_.Request(router_.Find(request.method, request.path).pattern, request);
  };
}

void App::startMetrics() {
  if (!deployment_.metrics_listen) return;
  Router& metrics = metrics_router_;
  metrics.Handle("GET", "/metrics", [this](Request&) -> boost::asio::awaitable<Reply> {
    co_return Reply::Text(200, metrics_.Scrape(), "text/plain; version=0.0.4; charset=utf-8");
  });
  ServerOptions options;
  options.io_threads = 1;
  options.work_threads = 1;
  options.max_connections = 64;
  options.max_connections_per_address = 64;
  options.log_requests = false;
  metrics_server_.emplace(metrics_router_, options);
  const boost::asio::ip::tcp::endpoint& endpoint = *deployment_.metrics_listen;
  const std::string address = fmt::format("{}", fmt::streamed(endpoint));
  if (const Result<void> listening = metrics_server_->Listen(endpoint.address(), endpoint.port());
      !listening) {
    log::Fatal("指标服务启动失败，地址 " + address + "：" + listening.error().message);
  }
  log::Info("指标服务监听地址：" + address);
  metrics_thread_ = std::thread([this] { static_cast<void>(metrics_server_->Serve()); });
}

}  // namespace stashly
