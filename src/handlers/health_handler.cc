/*
 * Turns a single health check into a JSON answer: the three states in the body and the status
 * code, 200 or 503, come from the same report and so agree, and no-store keeps caches from
 * replaying it.
 */
#include "handlers/health_handler.h"

#include "services/health.h"
#include "utils/json_writer.h"

namespace stashly {
namespace {

std::string_view StateOf(bool ok) { return ok ? "ok" : "unavailable"; }

}  // namespace

boost::asio::awaitable<Reply> HealthHandler::Healthz(Request&) {
  const HealthReport report = check_.Check();
  JsonWriter json;
  json.BeginObject()
      .Key("database")
      .String(StateOf(report.database))
      .Key("status")
      .String(StateOf(report.healthy()))
      .Key("storage")
      .String(StateOf(report.storage))
      .EndObject();
  Reply reply =
      Reply::Text(report.healthy() ? 200 : 503, json.Take(), "application/json; charset=utf-8");
  reply.SetHeader("Cache-Control", "no-store");
  co_return reply;
}

}  // namespace stashly
