#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "http/multipart.h"

namespace stashly {
namespace {

constexpr std::string_view kBoundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";

// One file part of `size` random bytes (so about one byte in 256 is a CR), as a browser sends
// it, plus the two fields of a file share.
std::string fileShareBody(size_t size) {
  const std::string b(kBoundary);
  std::string body =
      "--" + b + "\r\nContent-Disposition: form-data; name=\"expire_value\"\r\n\r\n1\r\n";
  body += "--" + b + "\r\nContent-Disposition: form-data; name=\"expire_style\"\r\n\r\nday\r\n";
  body += "--" + b +
          "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
          "Content-Type: application/octet-stream\r\n\r\n";
  std::mt19937_64 random(1);
  const size_t start = body.size();
  body.resize(start + size);
  for (size_t i = start; i + 8 <= body.size(); i += 8) {
    const uint64_t word = random();
    std::memcpy(body.data() + i, &word, 8);
  }
  body += "\r\n--" + b + "--\r\n";
  return body;
}

// args: file size in MiB, piece size in KiB, memory budget in MiB. A budget below the file size
// spills it to a temporary file in the system's temporary directory.
void BM_ParseFileShare(benchmark::State& state) {
  const std::string body = fileShareBody(static_cast<size_t>(state.range(0)) << 20);
  const size_t piece = static_cast<size_t>(state.range(1)) << 10;
  const int64_t budget = state.range(2) << 20;
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  for (auto _ : state) {
    MultipartParser parser(std::string(kBoundary), dir, budget);
    for (size_t at = 0; at < body.size(); at += piece) {
      if (!parser.Feed(std::string_view(body).substr(at, piece))) state.SkipWithError("feed");
    }
    Result<Form> form = parser.Finish();
    if (!form || form->files.size() != 1) state.SkipWithError("finish");
    benchmark::DoNotOptimize(form);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseFileShare)
    ->Args({256, 256, 32})  // spilled to disk
    ->Args({16, 256, 32})   // in memory
    ->Args({16, 4, 32})     // in memory, small reads
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace stashly
