#pragma once

#include <functional>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "http/reply.h"
#include "utils/json_writer.h"

namespace stashly {

// The one shape of every JSON answer: {"code":<status>,"detail":...,"message":"ok"} on success
// and {"code":<status>,"message":<reason>} otherwise, compact, members in ascending key order,
// with Content-Type "application/json; charset=utf-8". `code` always equals the HTTP status.

// A failure or refusal: no `detail`.
Reply Envelope(int status, std::string_view message);
// Success (200, "ok") with `detail`; objects inside it are written with sorted keys.
Reply Success(const boost::json::value& detail);
// Success whose `detail` is written by `write_detail`, for members in a fixed order.
Reply Success(const std::function<void(JsonWriter&)>& write_detail);

}  // namespace stashly
