#pragma once

#include <optional>
#include <string>

#include "config/app_settings.h"
#include "config/trusted_proxies.h"
#include "http/reply.h"
#include "http/request.h"
#include "utils/jwt_util.h"

namespace stashly {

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

// The client address that request limits count: X-Real-IP, else X-Forwarded-For (whole, not
// split), when the peer is a trusted proxy and the header is not empty; otherwise the peer's
// own address without the port.
std::string resolveIP(const Request& request, const TrustedProxies& proxies);

}  // namespace stashly
