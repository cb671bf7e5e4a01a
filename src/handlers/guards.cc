#include "handlers/guards.h"

#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/json/object.hpp>

#include "config/app_settings.h"
#include "config/setting_keys.h"
#include "config/trusted_proxies.h"
#include "handlers/error_reply.h"
#include "utils/jwt_util.h"
#include "utils/text.h"

namespace stashly {
namespace {

constexpr std::string_view kBearer = "Bearer ";
constexpr std::string_view kUnauthorized = "未授权或授权校验失败";

// ":" followed by 1 to 5 decimal digits.
bool IsPort(std::string_view text) {
  if (text.size() < 2 || text.size() > 6 || text[0] != ':') return false;
  return text.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether the token after "Bearer " verifies and says is_admin: true. Under an empty secret
// anyone could sign a token, so none is accepted.
bool IsAdminToken(std::string_view authorization, const JWTUtil& jwt) {
  if (jwt.Secret().empty()) return false;
  const Result<boost::json::object> claims = jwt.VerifyToken(authorization.substr(kBearer.size()));
  if (!claims) return false;
  const boost::json::value* is_admin = claims->if_contains("is_admin");
  return is_admin != nullptr && is_admin->is_bool() && is_admin->get_bool();
}

// A bare IPv4 or IPv6 address; an IPv4-mapped IPv6 address is given as IPv4, so that one client
// has one key.
std::optional<boost::asio::ip::address> ParseAddress(std::string_view text) {
  boost::system::error_code ec;
  const boost::asio::ip::address address = boost::asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// One entry of X-Forwarded-For: an address, also written "[IPv6]:port", "[IPv6]" or
// "IPv4:port" as some proxies do.
std::optional<boost::asio::ip::address> ParseForwardedEntry(std::string_view entry) {
  if (entry.starts_with('[')) {
    const size_t close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = entry.substr(close + 1);
    if (!rest.empty() && !IsPort(rest)) return std::nullopt;
    auto address = ParseAddress(entry.substr(1, close - 1));
    if (!address || !address->is_v6()) return std::nullopt;
    return address;
  }
  if (const size_t colon = entry.find(':');
      colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    if (!IsPort(entry.substr(colon))) return std::nullopt;
    auto address = ParseAddress(entry.substr(0, colon));
    if (!address || !address->is_v4()) return std::nullopt;
    return address;
  }
  return ParseAddress(entry);
}

// The client as the trusted proxies saw it: walking X-Forwarded-For (all its lines, in order)
// from the right, the first address that is not itself a trusted proxy. Entries to its left were
// written by the client and are never believed. Nothing when an entry on the way is not an
// address, or every entry is a trusted proxy.
std::optional<boost::asio::ip::address> ForwardedClient(const std::vector<std::string_view>& lines,
                                                        const TrustedProxies& proxies) {
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    std::string_view rest = *line;
    while (!rest.empty()) {
      const size_t comma = rest.rfind(',');
      const std::string_view entry =
          TrimBlanks(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
      if (entry.empty()) continue;
      std::optional<boost::asio::ip::address> address = ParseForwardedEntry(entry);
      if (!address) return std::nullopt;
      if (!proxies.Contains(*address)) return address;
    }
  }
  return std::nullopt;
}

}  // namespace

JWTUtil AdminJWTUtil(const AppSettings& settings) {
  return JWTUtil(
      JWTUtil::SecretSource([&settings] { return settings.GetString(setting::kAdminToken); }));
}

std::optional<Reply> checkUploadPermission(const Request& request, const AppSettings& settings,
                                           const JWTUtil& jwt) {
  if (settings.GetBool(setting::kOpenUpload)) return std::nullopt;
  const std::string_view authorization = request.Header("Authorization");
  if (!authorization.starts_with(kBearer)) {
    return ErrorReply(ErrorKind::kRefused, "本站未开启游客上传，如需上传请先登录后台");
  }
  if (!IsAdminToken(authorization, jwt)) return ErrorReply(ErrorKind::kUnauthorized, kUnauthorized);
  return std::nullopt;
}

std::optional<Reply> checkAdminPermission(const Request& request, const JWTUtil& jwt) {
  const std::string_view authorization = request.Header("Authorization");
  if (!authorization.starts_with(kBearer) || !IsAdminToken(authorization, jwt)) {
    return ErrorReply(ErrorKind::kUnauthorized, kUnauthorized);
  }
  return std::nullopt;
}

std::string resolveIP(const Request& request, const TrustedProxies& proxies) {
  const boost::asio::ip::address& peer = request.peer();
  if (proxies.Contains(peer)) {
    if (const auto client = ForwardedClient(request.HeaderValues("X-Forwarded-For"), proxies)) {
      return client->to_string();
    }
    if (const auto real_ip = ParseAddress(request.Header("X-Real-IP"))) return real_ip->to_string();
  }
  if (peer.is_unspecified()) return {};
  return peer.to_string();
}

std::optional<Reply> RequestGuards::CheckUpload(const Request& request) const {
  return checkUploadPermission(request, settings_, signer_);
}

std::optional<Reply> RequestGuards::CheckAdmin(const Request& request) const {
  return checkAdminPermission(request, signer_);
}

std::string RequestGuards::ClientAddress(const Request& request) const {
  return resolveIP(request, proxies_);
}

}  // namespace stashly
