#include <filesystem>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "config/app_settings.h"
#include "models/database.h"
#include "models/schema.h"
#include "services/file_service.h"
#include "services/storage_service.h"

namespace stashly {
namespace {

// A share service over a fresh database file and data root in a temporary directory, removed
// when the benchmark ends.
class Service {
 public:
  Service() : dir_(MakeTempDir()), db_((dir_ / "parcelhaven.db").string()) {
    if (!db_.Open() || !MigrateSchema(db_)) std::abort();
    settings_.emplace(db_, "Bench-Pass-1");
    settings_->InitDefaultConfig();
    storage_.emplace(*settings_, dir_ / "data");
    files_.emplace(db_, *settings_, *storage_);
  }
  ~Service() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  FileService& files() { return *files_; }

 private:
  static std::filesystem::path MakeTempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "stashly-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }

  std::filesystem::path dir_;
  Database db_;
  std::optional<AppSettings> settings_;
  std::optional<StorageService> storage_;
  std::optional<FileService> files_;
};

// A text share end to end: expiry, code draw (one counting query), checked insert. "forever"
// keeps the code space (36^5) far from full however many iterations run.
void BM_ShareText(benchmark::State& state) {
  Service service;
  const std::string text(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    Result<ShareAnswer> shared = service.files().ShareText(text, 1, "forever");
    if (!shared) state.SkipWithError(shared.error().message.c_str());
    benchmark::DoNotOptimize(shared);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ShareText)->Arg(16)->Arg(227328);

// A retrieval: the lookup by code and the conditional counting update.
void BM_SelectFile(benchmark::State& state) {
  Service service;
  const Result<ShareAnswer> shared = service.files().ShareText("retrieved text", 7, "day");
  if (!shared) std::abort();
  for (auto _ : state) {
    Result<SelectAnswer> answer = service.files().SelectFile(shared->code);
    if (!answer) state.SkipWithError("not found");
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_SelectFile);

}  // namespace
}  // namespace stashly
