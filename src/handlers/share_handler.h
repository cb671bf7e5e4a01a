#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/app_settings.h"
#include "config/trusted_proxies.h"
#include "http/reply.h"
#include "http/request.h"
#include "models/database.h"
#include "models/file_codes.h"
#include "services/file_service.h"
#include "services/storage_service.h"
#include "utils/disk_reserve.h"
#include "utils/ip_rate_limiter.h"
#include "utils/jwt_util.h"

namespace stashly {

// Serves /share: sharing a text or a file, retrieving a share by its code (as JSON or directly)
// and downloading a file through a download link. Built once by main; lives as long as the
// process. Its limiters lock themselves; everything else is read-only, so it is thread-safe.
//
// Each limiter's slot is taken before the request's body is read and counted or given back when
// the answer is known, so parallel requests from one address cannot all pass one check. Uploads
// are refused before their bodies are read when they declare more than a share may hold, cut off
// when they send more, and refused while the disk is short of its reserve.
class ShareHandler {
 public:
  // `disk` guards the free space that uploads may not eat into; shared, owned by main.
  ShareHandler(Database& db, AppSettings& settings, const TrustedProxies& proxies,
               const DiskReserve& disk);

  boost::asio::awaitable<Reply> ShareText(Request& request);     // POST /share/text/
  boost::asio::awaitable<Reply> ShareFile(Request& request);     // POST /share/file/
  boost::asio::awaitable<Reply> SelectFile(Request& request);    // POST /share/select/
  boost::asio::awaitable<Reply> GetCodeFile(Request& request);   // GET /share/select/
  boost::asio::awaitable<Reply> DownloadFile(Request& request);  // GET /share/download

 private:
  std::optional<Reply> checkUploadPermission(const Request& request) const;
  std::string resolveIP(const Request& request) const;
  // The stored file of `record` as a download, or 404 "文件不存在".
  Reply serveFile(const FileCodes& record) const;
  // A text share answers with its text, a file share with the file.
  Reply textOrFile(const FileCodes& record) const;

  Database& db_;
  AppSettings& settings_;
  const TrustedProxies& proxies_;
  const DiskReserve& disk_;
  StorageService storage_;  // declared before files_, which refers to it
  FileService files_;
  const JWTUtil jwt_;                    // secret = admin_token in force at each use
  IpRateLimiter error_limiter_{1, 1};    // failed retrievals and downloads
  IpRateLimiter upload_limiter_{10, 1};  // successful shares
};

inline ShareHandler NewShareHandler(Database& db, AppSettings& settings,
                                    const TrustedProxies& proxies, const DiskReserve& disk) {
  return ShareHandler(db, settings, proxies, disk);
}

}  // namespace stashly
