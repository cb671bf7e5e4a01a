// The route table.

#include "app/app.h"

namespace stashly {
namespace {

// Adapts a handler's member function to a route.
template <class H>
Handler Route(H& handler, boost::asio::awaitable<Reply> (H::*operation)(Request&)) {
  return [&handler, operation](Request& request) { return (handler.*operation)(request); };
}

}  // namespace

void App::registerRoutes() {
  Router& router = router_;
  // The page and its assets touch the disk; the public settings and robots.txt only memory.
  router.Handle("GET", "/", Route(index_, &IndexHandler::Index));
  router.Handle("POST", "/", Route(index_, &IndexHandler::GetConfig), Dispatch::kInline);
  router.Handle("GET", "/robots.txt", Route(index_, &IndexHandler::Robots), Dispatch::kInline);
  router.Handle("GET", "/assets/*filepath", Route(index_, &IndexHandler::GetAsset));
  // For load balancers and supervisors: one read of the database, one file made and dropped.
  router.Handle("GET", "/healthz", Route(health_, &HealthHandler::Healthz));

  RouteGroup share(router, "/share");
  // New texts and retrievals hand their write to the database's writing thread and wait for
  // its group to commit without holding their thread. With SQLite their other steps take
  // microseconds and run inline; a PostgreSQL node's request limiters and lookups are round
  // trips to the server, so there they run on a work thread.
  const Dispatch database_bound =
      db_.dialect() == SqlDialect::kSqlite ? Dispatch::kInline : Dispatch::kWorkPool;
  share.Handle("POST", "/text/", Route(share_, &ShareHandler::ShareText), database_bound);
  share.Handle("GET", "/select/", Route(share_, &ShareHandler::GetCodeFile), database_bound);
  share.Handle("POST", "/select/", Route(share_, &ShareHandler::SelectFile), database_bound);
  // A file upload may copy a whole file into place; a download reads one row and opens one file.
  share.Handle("POST", "/file/", Route(share_, &ShareHandler::ShareFile));
  share.Handle("GET", "/download", Route(share_, &ShareHandler::DownloadFile), Dispatch::kInline);

  RouteGroup chunk(router, "/chunk");
  chunk.Handle("POST", "/upload/init/", Route(chunk_, &ChunkHandler::InitChunkUpload));
  chunk.Handle("POST", "/upload/chunk/:uploadId/:chunkIndex",
               Route(chunk_, &ChunkHandler::UploadChunk));
  chunk.Handle("DELETE", "/upload/:uploadId", Route(chunk_, &ChunkHandler::CancelUpload));
  chunk.Handle("GET", "/upload/status/:uploadId", Route(chunk_, &ChunkHandler::GetUploadStatus));
  chunk.Handle("POST", "/upload/complete/:uploadId", Route(chunk_, &ChunkHandler::CompleteUpload));

  RouteGroup admin(router, "/admin");
  // Scans of the share table or the local folder, and copies of local files, go to the work pool.
  admin.Handle("POST", "/login", Route(admin_, &AdminHandler::Login), Dispatch::kInline);
  admin.Handle("GET", "/dashboard", Route(admin_, &AdminHandler::Dashboard));
  admin.Handle("DELETE", "/file/delete", Route(admin_, &AdminHandler::FileDelete));
  admin.Handle("GET", "/file/list", Route(admin_, &AdminHandler::FileList));
  admin.Handle("GET", "/config/get", Route(admin_, &AdminHandler::GetConfig), Dispatch::kInline);
  admin.Handle("PATCH", "/config/update", Route(admin_, &AdminHandler::UpdateConfig),
               Dispatch::kInline);
  admin.Handle("GET", "/file/download", Route(admin_, &AdminHandler::FileDownload),
               Dispatch::kInline);
  admin.Handle("GET", "/local/lists", Route(admin_, &AdminHandler::GetLocalLists));
  admin.Handle("DELETE", "/local/delete", Route(admin_, &AdminHandler::DeleteLocalFile));
  admin.Handle("POST", "/local/share", Route(admin_, &AdminHandler::ShareLocalFile));
  admin.Handle("PATCH", "/file/update", Route(admin_, &AdminHandler::UpdateFile),
               Dispatch::kInline);
}

}  // namespace stashly
