#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/reply.h"
#include "http/request.h"

namespace stashly {

class AppSettings;
class DashboardService;
class DiskReserve;
class FileService;
class RequestLimiter;
class JWTUtil;
class RequestGuards;
class StorageService;

// Serves /admin, the administrator's console: sign-in, the dashboard figures, the settings, the
// share records and the local folder. Every operation but Login starts with the admin guard.
// Built once by the app, which owns everything it refers to. Holds no mutable state of its own
// (the settings store and the database guard theirs), so it is thread-safe.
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
  // `signer` signs the tokens that sign-in hands out; `logins` counts failed sign-ins, with
  // kLoginAttempts and kLoginCooldownMinutes.
  AdminHandler(const RequestGuards& guards, const JWTUtil& signer, AppSettings& settings,
               FileService& files, const StorageService& storage, const DashboardService& dashboard,
               const DiskReserve& disk, RequestLimiter& logins);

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
  // Whether `password` is the administrator password now in force, compared in constant time;
  // an empty password in force matches nothing.
  bool isAdminPassword(std::string_view password) const;

  const RequestGuards& guards_;
  const JWTUtil& jwt_;
  AppSettings& settings_;
  FileService& files_;
  const StorageService& storage_;
  const DashboardService& dashboard_;
  const DiskReserve& disk_;
  RequestLimiter& login_limiter_;
};

}  // namespace stashly
