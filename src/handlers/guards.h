#pragma once

#include <optional>
#include <string>

#include "http/reply.h"
#include "http/request.h"

namespace stashly {

class AppSettings;
class JWTUtil;
class TrustedProxies;

// The token signer and checker of the handlers. Its secret is the administrator password in
// force at each use (setting `admin_token`): after a change in the console, tokens signed with
// the old password are refused at once. `settings` must outlive it.
JWTUtil AdminJWTUtil(const AppSettings& settings);

// What every handler checks before it acts, with the parts they read: the settings, the token
// signer and the trusted proxies, owned by the app. Thread-safe.
class RequestGuards {
 public:
  RequestGuards(const AppSettings& settings, const JWTUtil& signer, const TrustedProxies& proxies)
      : settings_(settings), signer_(signer), proxies_(proxies) {}

  // checkUploadPermission, checkAdminPermission and resolveIP below, with these parts.
  std::optional<Reply> CheckUpload(const Request& request) const;
  std::optional<Reply> CheckAdmin(const Request& request) const;
  std::string ClientAddress(const Request& request) const;

 private:
  const AppSettings& settings_;
  const JWTUtil& signer_;
  const TrustedProxies& proxies_;
};

// The request guards that endpoints run first. Each answers nullopt to admit the request, or the
// refusal to send; a refused request must change nothing. They keep no state: thread-safe.

// Whether the request may create shares: everyone while guest uploads are open (`openUpload`),
// otherwise only a bearer of a valid administrator token. No header: 403; a bad or non-admin
// token: 401.
std::optional<Reply> checkUploadPermission(const Request& request, const AppSettings& settings,
                                           const JWTUtil& jwt);

// Whether the request carries a valid administrator token; every refusal is 401. No token is
// valid under an empty secret.
std::optional<Reply> checkAdminPermission(const Request& request, const JWTUtil& jwt);

// The client address that request limits count and the request log shows, as text (IPv4, or
// IPv6 in its canonical form; an IPv4-mapped address as IPv4). From a trusted proxy: the
// right-most X-Forwarded-For entry that is not itself a trusted proxy (the entries before it
// are the client's own words), else X-Real-IP when it is an IP address. Otherwise, and whenever
// those headers hold no usable address, the peer's own address without the port; the empty
// text when the peer's address is unknown.
std::string resolveIP(const Request& request, const TrustedProxies& proxies);

}  // namespace stashly
