#pragma once

#include "http/middleware.h"

namespace stashly {

// Allows every origin: puts the CORS headers on every answer and answers every OPTIONS request
// with 204 and an empty body before any handler runs.
Middleware CORS();

}  // namespace stashly
