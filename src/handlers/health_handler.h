#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/reply.h"
#include "http/request.h"

namespace stashly {

class HealthCheck;

// Serves /healthz for load balancers and supervisors: 200 {"database":"ok","status":"ok",
// "storage":"ok"} when the database answers and the data root takes a file, else 503 with
// "unavailable" in place of each "ok" that failed. Says nothing more (no figures, no paths).
class HealthHandler {
 public:
  explicit HealthHandler(const HealthCheck& check) : check_(check) {}

  boost::asio::awaitable<Reply> Healthz(Request& request);  // GET /healthz

 private:
  const HealthCheck& check_;
};

}  // namespace stashly
