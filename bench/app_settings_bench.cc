// Settings lookups, which every request makes several of: a key answered by the default layer
// and a key answered by the user layer, on one thread and on two at once.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json/object.hpp>
#include <stdlib.h>

#include "config/app_settings.h"
#include "models/database.h"
#include "models/schema.h"

namespace stashly {
namespace {

// One settings store for the whole program, loaded from a database in a temporary directory
// and given a stored user layer like a console save would leave.
class Fixture {
 public:
  Fixture() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "stashly-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    db_ = std::make_unique<Database>((dir_ / "parcelhaven.db").string());
    if (!db_->Open() || !MigrateSchema(*db_)) std::abort();
    settings_ = std::make_unique<AppSettings>(*db_, "bench-password");
    settings_->LoadConfig();
    settings_->UpdateConfig(boost::json::object{{"name", "基准测试站点"},
                                                {"uploadSize", 52428800},
                                                {"openUpload", 0},
                                                {"admin_token", "bench-password"}});
  }
  ~Fixture() {
    settings_.reset();
    db_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  const AppSettings& settings() const { return *settings_; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<AppSettings> settings_;
};

const AppSettings& Settings() {
  static Fixture fixture;  // built by the first caller; the others wait for it
  return fixture.settings();
}

// Default layer: "description" (text), "max_save_seconds" (integer), "enableChunk" (integer).
// User layer: "name", "uploadSize", "openUpload".
void BM_GetStringDefault(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Settings().GetString("description"));
}
void BM_GetStringUser(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Settings().GetString("name"));
}
void BM_GetIntDefault(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Settings().GetInt("max_save_seconds"));
}
void BM_GetIntUser(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Settings().GetInt("uploadSize"));
}
void BM_GetBoolDefault(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Settings().GetBool("enableChunk"));
}
void BM_GetBoolUser(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Settings().GetBool("openUpload"));
}

BENCHMARK(BM_GetStringDefault)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_GetStringUser)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_GetIntDefault)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_GetIntUser)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_GetBoolDefault)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_GetBoolUser)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace
}  // namespace stashly
