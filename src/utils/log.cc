#include "utils/log.h"

#include <cstdlib>
#include <memory>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace stashly::log {
namespace {

std::shared_ptr<spdlog::logger> program_log;  // set once by Init before threads start
std::shared_ptr<spdlog::logger> output_log;

spdlog::logger& Program() { return program_log ? *program_log : *spdlog::default_logger(); }
spdlog::logger& Output() { return output_log ? *output_log : *spdlog::default_logger(); }

}  // namespace

void Init() {
  program_log = spdlog::stderr_logger_mt("stashly");
  program_log->set_pattern("%Y/%m/%d %H:%M:%S %v");
  program_log->flush_on(spdlog::level::info);
  output_log = spdlog::stdout_logger_mt("output");
  output_log->set_pattern("%v");
}

void Info(std::string_view message) { Program().info("{}", message); }

void Fatal(std::string_view message) { Exit(message, 1); }

void Exit(std::string_view message, int status) {
  Program().info("{}", message);
  Program().flush();
  Output().flush();
  // Other threads (the cleanup loops, request handlers) may still be running: ending without
  // static destructors keeps them from using objects that are being torn down.
  std::_Exit(status);
}

void Request(std::string_view line) { Output().info("{}", line); }
void Sql(std::string_view line) { Output().info("{}", line); }

}  // namespace stashly::log
