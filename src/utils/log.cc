#include "utils/log.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/compile.h>
#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include "utils/batched_sink.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace stashly::log {
namespace {

// Standard output (requests, statements) is written in batches: at most this much gathers...
constexpr size_t kOutputBatchBytes = 64 * 1024;
// ...or for this long.
constexpr std::chrono::milliseconds kOutputFlushInterval(100);

// Set once by Init and Apply before other threads start.
std::shared_ptr<spdlog::logger> program_log;
std::shared_ptr<spdlog::logger> output_log;
Format format = Format::kText;
// Started by Init, stopped by Shutdown; declared after output_log so that it stops first.
std::unique_ptr<PeriodicFlush> output_flusher;

spdlog::logger& Program() { return program_log ? *program_log : *spdlog::default_logger(); }
spdlog::logger& Output() { return output_log ? *output_log : *spdlog::default_logger(); }

spdlog::level::level_enum SpdlogLevel(Level level) {
  switch (level) {
    case Level::kDebug:
      return spdlog::level::debug;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kWarn:
      return spdlog::level::warn;
    case Level::kError:
      return spdlog::level::err;
  }
  return spdlog::level::info;
}

std::string_view LevelName(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::debug:
      return "debug";
    case spdlog::level::warn:
      return "warn";
    case spdlog::level::err:
      return "error";
    default:
      return "info";
  }
}

// The local time with an offset, as JSON lines carry it: "2024-05-01T09:03:07.123+08:00".
std::string JsonTime() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::string zone = fmt::format("{:%z}", local);  // "+0800"
  const std::string_view hours = std::string_view(zone).substr(0, 3);
  const std::string_view minutes = std::string_view(zone).substr(3);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03d}{}{}{}", local, millis, hours,
                     zone.size() == 5 ? ":" : "", minutes);
}

// A line of the program's log in the chosen format.
void Write(spdlog::logger& logger, spdlog::level::level_enum level, std::string_view message) {
  if (!logger.should_log(level)) return;
  if (format == Format::kText) {
    logger.log(level, "{}", message);
    return;
  }
  JsonWriter json;
  json.BeginObject()
      .Key("level")
      .String(LevelName(level))
      .Key("message")
      .String(message)
      .Key("time")
      .String(JsonTime())
      .EndObject();
  logger.log(level, "{}", json.Take());
}

constexpr std::array<std::string_view, 6> kSecretParameters = {"key",      "code",   "token",
                                                               "password", "secret", "admin_token"};

bool IsSecretParameter(std::string_view name) {
  // A parameter's name in any case matches.
  return std::ranges::any_of(kSecretParameters, [name](std::string_view secret) {
    return EqualsIgnoringCase(name, secret);
  });
}

// Sets `out` to the value that the environment variable `name` chooses among `choices`; leaves it
// when the variable is unset or empty.
template <class T, size_t N>
Result<void> ReadChoice(const char* name,
                        const std::array<std::pair<std::string_view, T>, N>& choices, T& out) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return {};
  for (const auto& [spelling, value] : choices) {
    if (spelling == text) {
      out = value;
      return {};
    }
  }
  return Error{fmt::format("{} 无效: {}", name, text)};
}

constexpr std::array<std::pair<std::string_view, Level>, 4> kLevels = {{
    {"debug", Level::kDebug},
    {"info", Level::kInfo},
    {"warn", Level::kWarn},
    {"error", Level::kError},
}};
constexpr std::array<std::pair<std::string_view, Format>, 2> kFormats = {{
    {"text", Format::kText},
    {"json", Format::kJson},
}};

}  // namespace

Result<Options> OptionsFromEnvironment() {
  Options options;
  if (Result<void> read = ReadChoice("STASHLY_LOG_LEVEL", kLevels, options.level); !read) {
    return read.error();
  }
  if (Result<void> read = ReadChoice("STASHLY_LOG_FORMAT", kFormats, options.format); !read) {
    return read.error();
  }
  return options;
}

void Init() {
  program_log = spdlog::stderr_logger_mt("stashly");
  program_log->set_pattern("%Y/%m/%d %H:%M:%S %v");
  program_log->flush_on(spdlog::level::info);
  output_log = std::make_shared<spdlog::logger>(
      "output", std::make_shared<BatchedSink>(STDOUT_FILENO, kOutputBatchBytes));
  output_log->set_pattern("%v");
  output_flusher =
      std::make_unique<PeriodicFlush>(kOutputFlushInterval, [] { output_log->flush(); });
}

void Shutdown() {
  output_flusher.reset();
  Program().flush();
  Output().flush();
}

void Apply(const Options& options) {
  format = options.format;
  // A JSON line carries its own time.
  if (program_log && format == Format::kJson) program_log->set_pattern("%v");
  for (spdlog::logger* logger : {&Program(), &Output()})
    logger->set_level(SpdlogLevel(options.level));
  Program().flush_on(spdlog::level::debug);
}

void Info(std::string_view message) { Write(Program(), spdlog::level::info, message); }

void Fatal(std::string_view message) { Exit(message, 1); }

void Exit(std::string_view message, int status) {
  // Whatever the level, the reason the process ends is written.
  Write(Program(), spdlog::level::err, message);
  Program().flush();
  Output().flush();
  // Other threads (the cleanup loops, request handlers) may still be running: ending without
  // static destructors keeps them from using objects that are being torn down.
  std::_Exit(status);
}

void Request(const RequestRecord& record) {
  spdlog::logger& logger = Output();
  if (!logger.should_log(spdlog::level::info)) return;
  if (format == Format::kText) {
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    ::localtime_r(&seconds, &local);
    // The format is parsed at compile time: a line per request must cost little.
    fmt::memory_buffer line;
    fmt::format_to(
        std::back_inserter(line),
        FMT_COMPILE(
            "[STASHLY] {:04}/{:02}/{:02} - {:02}:{:02}:{:02} | {:3d} | {:>12} | {:>15} | {:<7} \"{}\""),
        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
        local.tm_sec, record.status, record.latency, record.client, record.method, record.path);
    logger.log(spdlog::level::info, std::string_view(line.data(), line.size()));
    return;
  }
  JsonWriter json;
  json.BeginObject()
      .Key("client")
      .String(record.client)
      .Key("latency")
      .String(record.latency)
      .Key("latency_us")
      .Int(record.latency_us)
      .Key("method")
      .String(record.method)
      .Key("path")
      .String(record.path)
      .Key("status")
      .Int(record.status)
      .Key("time")
      .String(JsonTime())
      .EndObject();
  logger.info("{}", json.Take());
}

void Sql(std::string_view line, Level level) { Write(Output(), SpdlogLevel(level), line); }

std::string MaskSecrets(std::string_view target) {
  const size_t query = target.find('?');
  if (query == std::string_view::npos) return std::string(target);
  std::string masked(target.substr(0, query + 1));
  std::string_view rest = target.substr(query + 1);
  bool first = true;
  while (true) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (!first) masked += '&';
    first = false;
    const size_t equals = pair.find('=');
    if (equals != std::string_view::npos && IsSecretParameter(pair.substr(0, equals))) {
      masked.append(pair.substr(0, equals + 1)).append("***");
    } else {
      masked.append(pair);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return masked;
}

}  // namespace stashly::log
