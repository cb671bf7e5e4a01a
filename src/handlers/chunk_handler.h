#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/app_settings.h"
#include "config/trusted_proxies.h"
#include "http/reply.h"
#include "http/request.h"
#include "models/database.h"
#include "services/chunk_service.h"
#include "services/file_service.h"
#include "services/storage_service.h"
#include "utils/disk_reserve.h"
#include "utils/ip_rate_limiter.h"
#include "utils/jwt_util.h"
#include "utils/keyed_mutex.h"

namespace stashly {

// Serves /chunk: opening or resuming an upload session, receiving one chunk, the status,
// cancelling, and completing an upload into a share. Built once by main; lives as long as the
// process. The service and the limiter lock themselves; everything else is read-only, so it is
// thread-safe.
//
// A chunk is refused before its body is read when its session or index is unknown or it declares
// more than the session's chunk size, and cut off when it sends more. Openings, chunks and
// completions are refused while the disk is short of its reserve.
class ChunkHandler {
 public:
  // `disk` guards the free space that uploads may not eat into; `uploads` is the table of upload
  // locks that the cleanup of stale sessions takes too. Both shared, owned by main.
  ChunkHandler(Database& db, AppSettings& settings, const TrustedProxies& proxies,
               const DiskReserve& disk, KeyedMutex& uploads);

  boost::asio::awaitable<Reply> InitChunkUpload(Request& request);  // POST /upload/init/
  boost::asio::awaitable<Reply> UploadChunk(
      Request& request);  // POST /upload/chunk/:uploadId/:chunkIndex
  boost::asio::awaitable<Reply> CancelUpload(Request& request);     // DELETE /upload/:uploadId
  boost::asio::awaitable<Reply> GetUploadStatus(Request& request);  // GET /upload/status/:uploadId
  boost::asio::awaitable<Reply> CompleteUpload(
      Request& request);  // POST /upload/complete/:uploadId

 private:
  std::optional<Reply> checkUploadPermission(const Request& request) const;
  std::string resolveIP(const Request& request) const;

  Database& db_;
  AppSettings& settings_;
  const TrustedProxies& proxies_;
  const DiskReserve& disk_;
  StorageService storage_;  // declared before the services that refer to it
  FileService files_;
  ChunkService chunkSvc_;
  const JWTUtil jwt_;             // secret = admin_token in force at each use
  IpRateLimiter limiter_{10, 1};  // successful completions
};

inline ChunkHandler NewChunkHandler(Database& db, AppSettings& settings,
                                    const TrustedProxies& proxies, const DiskReserve& disk,
                                    KeyedMutex& uploads) {
  return ChunkHandler(db, settings, proxies, disk, uploads);
}

}  // namespace stashly
