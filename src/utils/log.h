#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace stashly::log {

// How much the logs say, from the most: debug, info (the default), warn, error. The service's
// own lines are info; a failed database statement is an error, a slow one a warning and a
// lookup that finds nothing info; the request log is info.
enum class Level { kDebug, kInfo, kWarn, kError };

// How lines look: text as always, or one JSON object per line.
enum class Format { kText, kJson };

struct Options {
  Level level = Level::kInfo;
  Format format = Format::kText;
};

// STASHLY_LOG_LEVEL (debug, info, warn, error) and STASHLY_LOG_FORMAT (text, json); unset or
// empty: the defaults. An Error names the variable whose value is not one of these.
Result<Options> OptionsFromEnvironment();

// The program's own log: standard error, each line prefixed with the local time as
// "2024/05/01 09:03:07 "; as JSON {"level":"info","message":...,"time":...}. Thread-safe.
void Info(std::string_view message);
// Writes the line like Info, then ends the process with exit status 1.
[[noreturn]] void Fatal(std::string_view message);
// Writes the line like Info, then ends the process at once with `status`.
[[noreturn]] void Exit(std::string_view message, int status);

// One finished request.
struct RequestRecord {
  int status = 0;
  std::string latency;  // as the text line shows it, such as "1.52ms"
  int64_t latency_us = 0;
  std::string client;
  std::string method;
  std::string path;  // with its query, secrets masked (MaskSecrets)
};

// One line per finished request, on standard output (written in batches: within a tenth of a
// second, and before the program ends):
//   [STASHLY] 2024/05/01 - 09:03:07 | 200 |       1.52ms |       127.0.0.1 | GET     "/path"
// or the same fields as JSON. Thread-safe.
void Request(const RequestRecord& record);
// A database statement worth a line, on standard output, at `level`: a failed one (error), a
// slow one (warn), a lookup that found nothing (info). Thread-safe.
void Sql(std::string_view line, Level level);

// Builds the loggers with the defaults. Called once by main before any other thread starts;
// before that (and in tests) the functions above write through spdlog's default logger.
void Init();
// Applies the operator's options; also before other threads start.
void Apply(const Options& options);
// Writes out what is still gathered and stops the thread that writes standard output; called
// once, as the program ends normally. Fatal and Exit write everything out themselves.
void Shutdown();

// `target` with the values of the query parameters that carry secrets (key, code, token,
// password, secret, admin_token) replaced by "***", so that no log keeps a download key or a
// retrieval code.
std::string MaskSecrets(std::string_view target);

}  // namespace stashly::log
