#pragma once

#include <string_view>

namespace stashly::log {

// The program's own log: standard error, each line prefixed with the local time as
// "2024/05/01 09:03:07 ". Thread-safe.
void Info(std::string_view message);
// Writes the line like Info, then ends the process with exit status 1.
[[noreturn]] void Fatal(std::string_view message);
// Writes the line like Info, then ends the process at once with `status`.
[[noreturn]] void Exit(std::string_view message, int status);

// One line per finished request, on standard output. Thread-safe.
void Request(std::string_view line);
// A failed or slow database statement, on standard output. Thread-safe.
void Sql(std::string_view line);

// Builds the loggers. Called once by main before any other thread starts; before that (and in
// tests) the functions above write through spdlog's default logger.
void Init();

}  // namespace stashly::log
