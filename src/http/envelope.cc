/*
 * Writes the JSON answers member by member, so their key order is simply the order of the calls.
 */
#include "http/envelope.h"

#include <boost/json/value.hpp>

namespace stashly {
namespace {

constexpr std::string_view kJsonType = "application/json; charset=utf-8";

}  // namespace

Reply Envelope(int status, std::string_view message) {
  JsonWriter json;
  json.BeginObject().Key("code").Int(status).Key("message").String(message).EndObject();
  return Reply::Text(status, json.Take(), kJsonType);
}

Reply Success(const boost::json::value& detail) {
  return Success([&detail](JsonWriter& json) { json.Value(detail); });
}

Reply Success(const std::function<void(JsonWriter&)>& write_detail) {
  JsonWriter json;
  json.BeginObject().Key("code").Int(200).Key("detail");
  // The callback must write exactly one complete value: it fills the place after the "detail" key,
  // and "message" is written straight after it.
  write_detail(json);
  json.Key("message").String("ok").EndObject();
  return Reply::Text(200, json.Take(), kJsonType);
}

}  // namespace stashly
