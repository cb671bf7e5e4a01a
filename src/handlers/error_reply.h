#pragma once

#include <string_view>

#include "http/reply.h"
#include "utils/result.h"

namespace stashly {

// The one place where a failure becomes an HTTP answer: every refusal of the handlers is an
// Error, and its kind chooses the status.
//
//   kInvalidInput 400   kUnauthorized 401     kRefused 403     kNotFound 404   kConflict 409
//   kTooLarge 413       kTooManyRequests 423  kInternal 500    kUnavailable 503
int HttpStatus(ErrorKind kind);

// The envelope of `error`: the status of its kind and its text.
Reply ErrorReply(const Error& error);
Reply ErrorReply(ErrorKind kind, std::string_view message);

// The envelope of a service failure at an endpoint that answers all of its service's refusals
// with one status, whatever their kind (clients rely on these): `error`'s text with the status of
// `answered_as`.
Reply ErrorReply(const Error& error, ErrorKind answered_as);

// Refusals that several endpoints share.
inline constexpr std::string_view kBadParameters = "参数错误";
inline constexpr std::string_view kTooManyRequests = "请求次数过多，请稍后再试";
inline constexpr std::string_view kFileNotFound = "文件不存在";

}  // namespace stashly
