// Start-up, in its fixed order, and the route table.

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "config/app_settings.h"
#include "config/initial_password.h"
#include "config/server_settings.h"
#include "config/trusted_proxies.h"
#include "handlers/admin_handler.h"
#include "handlers/chunk_handler.h"
#include "handlers/guards.h"
#include "handlers/index_handler.h"
#include "handlers/share_handler.h"
#include "http/middleware.h"
#include "http/router.h"
#include "http/server.h"
#include "middleware/cors.h"
#include "models/database.h"
#include "models/schema.h"
#include "ops/commands.h"
#include "ops/stop_signals.h"
#include "tasks/leftover_sweep.h"
#include "tasks/scheduler.h"
#include "themes/embed.h"
#include "utils/decimal.h"
#include "utils/disk_reserve.h"
#include "utils/keyed_mutex.h"
#include "utils/log.h"

namespace stashly {
namespace {

constexpr uint16_t kDefaultPort = 29344;
constexpr std::string_view kDatabasePath = "./data/parcelhaven.db";
// Uploads beyond what a request may hold in memory wait here; on the same file system as the
// stored files, so that keeping one is a rename.
constexpr std::string_view kSpillDir = "./data/.uploads";

// Creates the spill directory; the start-up sweep removes what a previous process left in it.
void PrepareSpillDir() {
  std::error_code ignored;
  std::filesystem::create_directories(kSpillDir, ignored);
}

// Removes what a previous process left half done: everything at once when this process holds
// the data folder alone, which it then does for its whole life (`lock`); only old leftovers
// when another process serves the same folder.
void SweepAtStartUp(Database& db, const AppSettings& settings, const UniqueFd& lock) {
  const std::chrono::nanoseconds margin =
      lock.valid() ? std::chrono::nanoseconds(0) : std::chrono::nanoseconds(kLeftoverMargin);
  SweepLeftovers(db, settings, "./data", kSpillDir, std::chrono::system_clock::now(), margin);
}

// Adapts a handler's member function to a route.
template <class H>
Handler Route(H& handler, boost::asio::awaitable<Reply> (H::*operation)(Request&)) {
  return [&handler, operation](Request& request) { return (handler.*operation)(request); };
}

// STASHLY_PORT: the TCP port to listen on, on every interface.
uint16_t PortFromEnvironment() {
  const char* text = std::getenv("STASHLY_PORT");
  if (text == nullptr || *text == '\0') return kDefaultPort;
  const std::optional<int64_t> port = ParseDecimal(text, Sign::kNone);
  if (!port || *port > 65535) log::Fatal("STASHLY_PORT 无效: " + std::string(text));
  return static_cast<uint16_t>(*port);
}

// STASHLY_MIN_FREE_DISK: bytes of free space on the data folder's file system below which
// uploads are refused.
int64_t MinFreeDiskFromEnvironment() {
  const char* text = std::getenv("STASHLY_MIN_FREE_DISK");
  if (text == nullptr || *text == '\0') return kDefaultMinFreeDisk;
  const std::optional<int64_t> bytes = ParseDecimal(text, Sign::kNone);
  if (!bytes) log::Fatal("STASHLY_MIN_FREE_DISK 无效: " + std::string(text));
  return *bytes;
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
                      std::to_string(busy) + " 个进行中的请求完成，最多 " + Seconds(grace) +
                      " 秒");
          },
      .overdue =
          [&server, grace] {
            const size_t cut = server.Stop();
            log::Info(Seconds(grace) + " 秒已到，关闭剩余的 " + std::to_string(cut) + " 个连接");
          },
  };
}

int Run() {
  // Before any thread starts, so that only the stop-signal watcher takes them.
  BlockStopSignals();
  log::Init();
  // A client that goes away in the middle of a download must not end the process: sendfile has
  // no flag to keep a write to a closed connection from raising SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  const uint16_t port = PortFromEnvironment();
  const int64_t min_free_disk = MinFreeDiskFromEnvironment();
  const Result<TrustedProxies> proxies = TrustedProxies::FromEnvironment();
  if (!proxies) log::Fatal(proxies.error().message);
  ServerOptions options;
  if (const Result<void> applied = ApplyServerSettings(options, RaiseDescriptorLimit()); !applied) {
    log::Fatal(applied.error().message);
  }
  const Result<std::chrono::milliseconds> grace = ShutdownGraceFromEnvironment();
  if (!grace) log::Fatal(grace.error().message);

  // A folder made here gets 0755 whatever the file-creation mask; an existing one keeps the mode
  // its operator gave it.
  std::error_code ignored;
  if (std::filesystem::create_directories("./data", ignored)) ::chmod("./data", 0755);

  Database db{std::string(kDatabasePath)};
  if (const Result<void> opened = db.Open(); !opened) {
    log::Fatal("数据库连接失败:" + opened.error().message);
  }
  if (const Result<void> migrated = MigrateSchema(db); !migrated) {
    log::Fatal("数据表迁移失败:" + migrated.error().message);
  }

  Result<std::string> admin_password = InitialAdminPassword("./data");
  if (!admin_password) log::Fatal(admin_password.error().message);
  AppSettings settings(db, std::move(*admin_password));
  settings.LoadConfig();
  InitThemes();

  Router router;
  options.shared_peer = [&proxies](const boost::asio::ip::address& peer) {
    return proxies->Contains(peer);
  };
  options.client_address = [&proxies](const Request& request) {
    return resolveIP(request, *proxies);
  };
  options.io_threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  PrepareSpillDir();
  const UniqueFd data_lock = LockFolder("./data");
  SweepAtStartUp(db, settings, data_lock);
  options.limits.spill_dir = kSpillDir;
  Server server(router, options);
  server.Use(Recovery());
  server.Use(CORS());

  IndexHandler index_handler = NewIndexHandler(settings);
  // The page and its assets touch the disk; the public settings and robots.txt only memory.
  router.Handle("GET", "/", Route(index_handler, &IndexHandler::Index));
  router.Handle("POST", "/", Route(index_handler, &IndexHandler::GetConfig), Dispatch::kInline);
  router.Handle("GET", "/robots.txt", Route(index_handler, &IndexHandler::Robots),
                Dispatch::kInline);
  router.Handle("GET", "/assets/*filepath", Route(index_handler, &IndexHandler::GetAsset));

  const DiskReserve disk("./data", min_free_disk);
  ShareHandler share_handler(db, settings, *proxies, disk);
  RouteGroup share(router, "/share");
  // Texts, retrievals and downloads do a few short statements and open at most one file; a file
  // upload may copy a whole file into place.
  share.Handle("POST", "/text/", Route(share_handler, &ShareHandler::ShareText), Dispatch::kInline);
  share.Handle("POST", "/file/", Route(share_handler, &ShareHandler::ShareFile));
  share.Handle("GET", "/select/", Route(share_handler, &ShareHandler::GetCodeFile),
               Dispatch::kInline);
  share.Handle("POST", "/select/", Route(share_handler, &ShareHandler::SelectFile),
               Dispatch::kInline);
  share.Handle("GET", "/download", Route(share_handler, &ShareHandler::DownloadFile),
               Dispatch::kInline);

  KeyedMutex upload_locks;
  ChunkHandler chunk_handler(db, settings, *proxies, disk, upload_locks);
  RouteGroup chunk(router, "/chunk");
  chunk.Handle("POST", "/upload/init/", Route(chunk_handler, &ChunkHandler::InitChunkUpload));
  chunk.Handle("POST", "/upload/chunk/:uploadId/:chunkIndex",
               Route(chunk_handler, &ChunkHandler::UploadChunk));
  chunk.Handle("DELETE", "/upload/:uploadId", Route(chunk_handler, &ChunkHandler::CancelUpload));
  chunk.Handle("GET", "/upload/status/:uploadId",
               Route(chunk_handler, &ChunkHandler::GetUploadStatus));
  chunk.Handle("POST", "/upload/complete/:uploadId",
               Route(chunk_handler, &ChunkHandler::CompleteUpload));

  AdminHandler admin_handler(db, settings, *proxies, disk);
  RouteGroup admin(router, "/admin");
  // Scans of the share table or the local folder, and copies of local files, go to the work pool.
  admin.Handle("POST", "/login", Route(admin_handler, &AdminHandler::Login), Dispatch::kInline);
  admin.Handle("GET", "/dashboard", Route(admin_handler, &AdminHandler::Dashboard));
  admin.Handle("DELETE", "/file/delete", Route(admin_handler, &AdminHandler::FileDelete));
  admin.Handle("GET", "/file/list", Route(admin_handler, &AdminHandler::FileList));
  admin.Handle("GET", "/config/get", Route(admin_handler, &AdminHandler::GetConfig),
               Dispatch::kInline);
  admin.Handle("PATCH", "/config/update", Route(admin_handler, &AdminHandler::UpdateConfig),
               Dispatch::kInline);
  admin.Handle("GET", "/file/download", Route(admin_handler, &AdminHandler::FileDownload),
               Dispatch::kInline);
  admin.Handle("GET", "/local/lists", Route(admin_handler, &AdminHandler::GetLocalLists));
  admin.Handle("DELETE", "/local/delete", Route(admin_handler, &AdminHandler::DeleteLocalFile));
  admin.Handle("POST", "/local/share", Route(admin_handler, &AdminHandler::ShareLocalFile));
  admin.Handle("PATCH", "/file/update", Route(admin_handler, &AdminHandler::UpdateFile),
               Dispatch::kInline);

  Scheduler scheduler(db, settings, upload_locks);
  scheduler.StartScheduler();

  const Result<void> listening = server.Listen(port);
  const std::string address = ":" + std::to_string(listening ? server.port() : port);
  log::Info("==============================");
  log::Info("Stashly 文件快传 启动成功");
  log::Info("服务监听地址：0.0.0.0" + address);
  log::Info("==============================");
  if (!listening)
    log::Fatal("服务启动失败，端口" + address + "被占用：" + listening.error().message);

  // The graceful stop: refuse new connections, let requests in flight finish within the grace
  // period, then stop the cleanup jobs and fold the write-ahead log into the database.
  StopSignals signals(*grace, StopActions(server, *grace));
  const Result<void> served = server.Serve();
  if (!served) log::Fatal("服务启动失败，端口" + address + "被占用：" + served.error().message);
  signals.Settled();
  log::Info("HTTP 服务已停止");
  scheduler.Stop();
  log::Info("定时任务已停止");
  if (const Result<void> closed = db.Close(); !closed) {
    log::Info("数据库日志未能完全写回：" + closed.error().message);
  }
  log::Info("数据库已关闭");
  log::Info("服务已退出");
  return 0;
}

}  // namespace
}  // namespace stashly

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const stashly::Command command = stashly::ParseCommandLine(args);
  if (command.kind != stashly::Command::Kind::kServe) {
    return stashly::RunOperatorCommand(command, "./data");
  }
  return stashly::Run();
}
