#include "handlers/guards.h"

#include <boost/json/object.hpp>

#include "http/envelope.h"

namespace stashly {
namespace {

constexpr std::string_view kBearer = "Bearer ";
constexpr std::string_view kUnauthorized = "未授权或授权校验失败";

// Whether the token after "Bearer " verifies and says is_admin: true. Under an empty secret
// anyone could sign a token, so none is accepted.
bool IsAdminToken(std::string_view authorization, const JWTUtil& jwt) {
  if (jwt.Secret().empty()) return false;
  const Result<boost::json::object> claims = jwt.VerifyToken(authorization.substr(kBearer.size()));
  if (!claims) return false;
  const boost::json::value* is_admin = claims->if_contains("is_admin");
  return is_admin != nullptr && is_admin->is_bool() && is_admin->get_bool();
}

}  // namespace

std::optional<Reply> checkUploadPermission(const Request& request, const AppSettings& settings,
                                           const JWTUtil& jwt) {
  if (settings.GetBool("openUpload")) return std::nullopt;
  const std::string_view authorization = request.Header("Authorization");
  if (!authorization.starts_with(kBearer)) {
    return Envelope(403, "本站未开启游客上传，如需上传请先登录后台");
  }
  if (!IsAdminToken(authorization, jwt)) return Envelope(401, kUnauthorized);
  return std::nullopt;
}

std::optional<Reply> checkAdminPermission(const Request& request, const JWTUtil& jwt) {
  const std::string_view authorization = request.Header("Authorization");
  if (!authorization.starts_with(kBearer) || !IsAdminToken(authorization, jwt)) {
    return Envelope(401, kUnauthorized);
  }
  return std::nullopt;
}

std::string resolveIP(const Request& request, const TrustedProxies& proxies) {
  if (proxies.Contains(request.peer())) {
    if (const std::string_view real_ip = request.Header("X-Real-IP"); !real_ip.empty()) {
      return std::string(real_ip);
    }
    if (const std::string_view forwarded = request.Header("X-Forwarded-For"); !forwarded.empty()) {
      return std::string(forwarded);
    }
  }
  if (request.peer().is_unspecified()) return {};
  return request.peer().to_string();
}

}  // namespace stashly
