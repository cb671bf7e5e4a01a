// How the share paths, the administrator's list, the dashboard and the expiry pass behave as the
// number of share records grows. The records are written straight into the database (not through
// HTTP), once per size, and kept for every benchmark of that size:
//   build/bench/scale_bench [--benchmark_filter=...]
// STASHLY_BENCH_RECORDS sets the large size (default 1,000,000).

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include "config/app_settings.h"
#include "models/database.h"
#include "models/db_time.h"
#include "models/schema.h"
#include "services/dashboard_service.h"
#include "services/file_service.h"
#include "services/storage_service.h"
#include "tasks/scheduler.h"

namespace stashly {
namespace {

int64_t LargeSize() {
  const char* value = std::getenv("STASHLY_BENCH_RECORDS");
  return value != nullptr ? std::atoll(value) : 1'000'000;
}

// Codes of seeded records: "Z" and four base-36 digits, apart from the codes the service draws
// in the benchmarks only by chance (1 in 36).
std::string SeededCode(int64_t n) {
  static constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string code = "Z0000";
  for (int i = 4; i >= 1; --i, n /= 36) code[static_cast<size_t>(i)] = kDigits[n % 36];
  return code;
}

// A share service over a database holding `records` share records that look like a busy site's:
// texts and files, created over the last 30 days, living up to a week more, some limited to a
// number of retrievals, a quarter for ever; 0.1 % of them expired and not yet removed.
class Site {
 public:
  explicit Site(int64_t records) : dir_(MakeTempDir()), db_((dir_ / "parcelhaven.db").string()) {
    if (!db_.Open() || !MigrateSchema(db_)) std::abort();
    settings_.emplace(db_, "Bench-Pass-1");
    settings_->InitDefaultConfig();
    storage_.emplace(*settings_, dir_ / "data");
    files_.emplace(db_, *settings_, *storage_);
    dashboard_.emplace(db_);
    const auto started = std::chrono::steady_clock::now();
    Seed(records);
    seed_seconds_ =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
  ~Site() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  Database& db() { return db_; }
  AppSettings& settings() { return *settings_; }
  FileService& files() { return *files_; }
  DashboardService& dashboard() { return *dashboard_; }
  const std::filesystem::path& root() const { return dir_; }
  double seed_seconds() const { return seed_seconds_; }
  double database_mib() const {
    std::error_code ignored;
    return static_cast<double>(std::filesystem::file_size(db_.path(), ignored)) / (1 << 20);
  }

 private:
  static std::filesystem::path MakeTempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "stashly-scale-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }

  void Seed(int64_t records) {
    if (records == 0) return;
    static const char* const kWords[] = {"report", "photo",  "notes", "invoice", "draft",
                                         "slides", "backup", "scan",  "song",    "video"};
    std::mt19937_64 random(42);
    const Instant now = NowLocal().instant;
    const Result<int64_t> seeded = db_.Write([&](Connection& conn) -> Result<int64_t> {
      static constexpr std::string_view kInsert =
          "INSERT INTO `filecodes` (`code`, `prefix`, `suffix`, `uuid_file_name`, `file_path`, "
          "`size`, `text`, `expired_at`, `expired_count`, `used_count`, `created_at`, "
          "`file_hash`, `is_chunked`, `upload_id`) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
          "0, '')";
      for (int64_t n = 0; n < records; ++n) {
        const auto age = std::chrono::seconds(random() % (30 * 86400));
        const Instant created = now - age;
        const bool text = n % 3 == 0;
        const std::string prefix =
            text ? "Text" : std::string(kWords[random() % 10]) + "-" + std::to_string(n);
        const int64_t size = static_cast<int64_t>(text ? 40 : random() % (10 << 20));
        std::optional<ZonedTime> expires;
        if (n % 4 != 0) {  // else for ever; a few hours to a week from now, one in 1000 past
          const auto lives =
              n % 1000 == 1 ? -std::chrono::hours(1) : std::chrono::hours(1 + random() % (24 * 7));
          expires = InLocalZone(now + lives);
        }
        const Result<int64_t> done =
            Exec(conn, kInsert, SeededCode(n), prefix, text ? "" : ".pdf",
                 text ? std::string() : "f" + std::to_string(n) + ".pdf",
                 text ? std::string() : "share/data/2026/12/01/x" + std::to_string(n), size,
                 text ? std::optional<std::string>("a short text") : std::nullopt, expires,
                 n % 4 == 1 ? 5 : -1,  // some limited to a number of retrievals
                 0, InLocalZone(created), text ? std::string() : "hash" + std::to_string(n));
        if (!done) return done.error();
      }
      return records;
    });
    if (!seeded) std::abort();
  }

  std::filesystem::path dir_;
  Database db_;
  std::optional<AppSettings> settings_;
  std::optional<StorageService> storage_;
  std::optional<FileService> files_;
  std::optional<DashboardService> dashboard_;
  double seed_seconds_ = 0;
};

// One site per size for the whole run: seeding a million records takes a while.
Site& SiteOf(int64_t records) {
  static std::map<int64_t, std::unique_ptr<Site>> sites;
  std::unique_ptr<Site>& site = sites[records];
  if (!site) site = std::make_unique<Site>(records);
  return *site;
}

void Report(benchmark::State& state, Site& site) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["records"] = static_cast<double>(state.range(0));
  state.counters["db_MiB"] = site.database_mib();
  state.counters["rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024;
  state.counters["seed_s"] = site.seed_seconds();
}

void BM_ShareText(benchmark::State& state) {
  Site& site = SiteOf(state.range(0));
  for (auto _ : state) {
    Result<ShareAnswer> shared = site.files().ShareText("a new text", 1, "forever");
    if (!shared) state.SkipWithError(shared.error().message.c_str());
    benchmark::DoNotOptimize(shared);
  }
  Report(state, site);
}

void BM_SelectFile(benchmark::State& state) {
  Site& site = SiteOf(state.range(0));
  const Result<ShareAnswer> shared = site.files().ShareText("retrieved text", 7, "day");
  if (!shared) std::abort();
  for (auto _ : state) {
    Result<SelectAnswer> answer = site.files().SelectFile(shared->code);
    if (!answer) state.SkipWithError("not found");
    benchmark::DoNotOptimize(answer);
  }
  Report(state, site);
}

void BM_ListFirstPage(benchmark::State& state) {
  Site& site = SiteOf(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(site.files().ListFiles(1, 20, ""));
  Report(state, site);
}

void BM_ListSearch(benchmark::State& state) {
  Site& site = SiteOf(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(site.files().ListFiles(1, 20, "invoice-12"));
  Report(state, site);
}

void BM_Dashboard(benchmark::State& state) {
  Site& site = SiteOf(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(site.dashboard().Read());
  Report(state, site);
}

// The first pass removes what had expired (records without files: only the rows go); the later
// passes show the steady cost of finding that nothing has.
void BM_ExpiryPass(benchmark::State& state) {
  Site& site = SiteOf(state.range(0));
  const Instant now = NowLocal().instant;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        cleanExpiredFiles(site.db(), site.settings(), site.files(), now, site.root() / "data"));
  }
  Report(state, site);
}

void Sizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->Arg(0)->Arg(LargeSize())->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_ShareText)->Apply(Sizes);
BENCHMARK(BM_SelectFile)->Apply(Sizes);
BENCHMARK(BM_ListFirstPage)->Apply(Sizes);
BENCHMARK(BM_ListSearch)->Apply(Sizes);
BENCHMARK(BM_Dashboard)->Apply(Sizes);
BENCHMARK(BM_ExpiryPass)->Apply(Sizes);

}  // namespace
}  // namespace stashly
