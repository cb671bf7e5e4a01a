/*
 * Measures JSON serialization in two shapes: a ready-made document turned into text by one ToJson
 * call, and a reply envelope written step by step with JsonWriter around a nested value. Both
 * inputs are built before the timed loop, so the loop covers the writing and the life of the
 * output string. Each result's data pointer goes to DoNotOptimize so that the compiler can't drop
 * the work.
 */
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "utils/json_writer.h"

namespace stashly {
namespace {

// About the size and mix of the settings document: texts (some Chinese, one with a line
// break), whole and fractional numbers, a list of texts and a list of objects.
boost::json::value settingsLike() {
  boost::json::object settings;
  for (int i = 0; i < 30; ++i) {
    settings["text_key_" + std::to_string(i)] = "请填写提示内容 <b>&</b> " + std::to_string(i);
  }
  // The factor is a double, so these whole numbers reach the writer as doubles, from 0 up to
  // 94371840 for i = 9.
  for (int i = 0; i < 10; ++i) settings["number_" + std::to_string(i)] = 10485760.0 * i;
  settings["opacity"] = 0.9;
  settings["robotsText"] = "User-agent: *\nDisallow: /";
  settings["expireStyle"] = boost::json::array{"day", "hour", "minute", "forever", "count"};
  settings["themesChoices"] = boost::json::array{
      boost::json::object{{"name", "2023"}, {"key", "themes/2023"}, {"author", "Qen"}},
      boost::json::object{{"name", "2024"}, {"key", "themes/2024"}, {"author", "Qen"}}};
  return settings;
}

void BM_ToJsonSettings(benchmark::State& state) {
  const boost::json::value settings = settingsLike();
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string json = ToJson(settings);
    bytes += json.size();
    benchmark::DoNotOptimize(json.data());
  }
  // SetBytesProcessed expects the total of the whole run, hence the sum over the iterations.
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ToJsonSettings);

void BM_WriteEnvelope(benchmark::State& state) {
  const boost::json::value detail = boost::json::object{
      {"code", "12345"}, {"name", "报告 2024.pdf"}, {"size", 10485760}, {"text", ""}};
  for (auto _ : state) {
    JsonWriter writer;
    writer.BeginObject().Key("code").Int(200).Key("detail").Value(detail);
    writer.Key("message").String("ok").EndObject();
    const std::string json = writer.Take();
    benchmark::DoNotOptimize(json.data());
  }
}
BENCHMARK(BM_WriteEnvelope);

}  // namespace
}  // namespace stashly
