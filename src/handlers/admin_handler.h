#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/app_settings.h"
#include "config/trusted_proxies.h"
#include "http/reply.h"
#include "http/request.h"
#include "models/database.h"
#include "services/dashboard_service.h"
#include "services/file_service.h"
#include "services/storage_service.h"
#include "utils/disk_reserve.h"
#include "utils/ip_rate_limiter.h"
#include "utils/jwt_util.h"

namespace stashly {

// Serves /admin, the administrator's console: sign-in, the dashboard figures, the settings, the
// share records and the local folder. Every operation but Login starts with the admin guard.
// Built once by main; lives as long as the process. Holds no mutable state of its own (the
// settings store and the database guard theirs), so it is thread-safe.
//
// Sign-in, tokens and the admin guard all use the administrator password in force at each
// request: after a password change the old password is refused at once, and so is every token
// signed with it.
//
// Failed sign-ins are limited per client address: after kLoginAttempts wrong passwords an address
// is refused (423) for kLoginCooldownMinutes, so a guesser gets a handful of tries a minute.
// Other addresses are never affected, and a refused request is not counted.
class AdminHandler {
 public:
  // `proxies` decide whose forwarded client addresses count for sign-in attempts; `disk` guards
  // the free space that local shares may not eat into. Both shared, owned by main.
  AdminHandler(Database& db, AppSettings& settings, const TrustedProxies& proxies,
               const DiskReserve& disk);

  static constexpr int64_t kLoginAttempts = 5;
  static constexpr int64_t kLoginCooldownMinutes = 1;

  boost::asio::awaitable<Reply> Login(Request& request);            // POST /admin/login
  boost::asio::awaitable<Reply> Dashboard(Request& request);        // GET /admin/dashboard
  boost::asio::awaitable<Reply> GetConfig(Request& request);        // GET /admin/config/get
  boost::asio::awaitable<Reply> UpdateConfig(Request& request);     // PATCH /admin/config/update
  boost::asio::awaitable<Reply> FileList(Request& request);         // GET /admin/file/list
  boost::asio::awaitable<Reply> UpdateFile(Request& request);       // PATCH /admin/file/update
  boost::asio::awaitable<Reply> FileDelete(Request& request);       // DELETE /admin/file/delete
  boost::asio::awaitable<Reply> FileDownload(Request& request);     // GET /admin/file/download
  boost::asio::awaitable<Reply> GetLocalLists(Request& request);    // GET /admin/local/lists
  boost::asio::awaitable<Reply> DeleteLocalFile(Request& request);  // DELETE /admin/local/delete
  boost::asio::awaitable<Reply> ShareLocalFile(Request& request);   // POST /admin/local/share

 private:
  // The refusal when the request carries no valid administrator token, or nullopt to go on.
  std::optional<Reply> checkAdminPermission(const Request& request) const;
  // Whether `password` is the administrator password now in force, compared in constant time;
  // an empty password in force matches nothing.
  bool isAdminPassword(std::string_view password) const;

  Database& db_;
  AppSettings& settings_;
  const TrustedProxies& proxies_;
  const DiskReserve& disk_;
  StorageService storage_;  // declared before files_, which refers to it
  FileService files_;
  DashboardService dashboard_;
  const JWTUtil jwt_;  // secret = admin_token in force at each use
  IpRateLimiter login_limiter_{kLoginAttempts, kLoginCooldownMinutes};  // failed sign-ins
};

inline AdminHandler NewAdminHandler(Database& db, AppSettings& settings,
                                    const TrustedProxies& proxies, const DiskReserve& disk) {
  return AdminHandler(db, settings, proxies, disk);
}

}  // namespace stashly
