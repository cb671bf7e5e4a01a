/*
 * Turns the operator's arguments into a Command and builds the texts that the commands print.
 * Parsing depends on nothing but its arguments: it answers a kind with, where one applies, a
 * folder or a problem, and leaves printing and exit statuses to the caller. The help is put
 * together at run time from a fixed usage part, the version macro and the table of settings, whose
 * descriptions are wrapped to a fixed width. The table holds text only, so a default that changes
 * where a setting is read has to be changed here by hand.
 */
#include "ops/command_line.h"

#include <fmt/format.h>

#ifndef STASHLY_VERSION
// A build that defines the macro must make it a string literal, since it is returned as a view and
// appended to a string below.
#define STASHLY_VERSION "unknown"
#endif

namespace stashly {
namespace {

struct SettingHelp {
  std::string_view name;
  std::string_view meaning;
};

// The environment variables the service reads, in the order of the README's table.
constexpr SettingHelp kSettings[] = {
    {"STASHLY_PORT", "TCP port, on every interface (default 29344)"},
    {"STASHLY_ADMIN_PASSWORD",
     "administrator password on the first start (default: generated and written to "
     "data/initial-admin-password)"},
    {"STASHLY_TRUSTED_PROXIES",
     "comma-separated addresses or CIDR networks whose X-Real-IP / X-Forwarded-For are believed "
     "(default 127.0.0.0/8,::1)"},
    {"STASHLY_HEADER_TIMEOUT", "seconds a client may take to send a request's head (default 60)"},
    {"STASHLY_BODY_TIMEOUT", "seconds a request body may go without a byte (default 60)"},
    {"STASHLY_SEND_TIMEOUT",
     "seconds an answer may go without the client taking a byte (default 60)"},
    {"STASHLY_KEEPALIVE_TIMEOUT", "seconds an idle keep-alive connection stays open (default 75)"},
    {"STASHLY_MAX_CONNECTIONS",
     "open connections in all (default 16384, or what the descriptor "
     "limit leaves room for)"},
    {"STASHLY_MAX_CONNECTIONS_PER_IP", "open connections from one client address (default 256)"},
    {"STASHLY_MIN_FREE_DISK",
     "bytes of free space to keep on the file system of data/ (default 1073741824)"},
    {"STASHLY_SHUTDOWN_GRACE",
     "seconds that requests in flight get to finish after SIGTERM or SIGINT (default 30)"},
    {"STASHLY_LOG_LEVEL",
     "debug, info, warn or error: the least important lines written (default info)"},
    {"STASHLY_METRICS_LISTEN",
     "address:port where Prometheus metrics are served, such as 127.0.0.1:9464 or "
     "[::1]:9464 (default: none)"},
    {"STASHLY_LOG_FORMAT",
     "text, or json for one JSON object per line in both logs (default text)"},
};

// Counted in bytes with the indent included; the line feed comes on top.
constexpr size_t kWidth = 80;

// `text` in lines of at most kWidth columns (words longer than that stand alone), each begun
// with `indent` and ended with a line feed.
std::string Wrapped(std::string_view text, std::string_view indent) {
  std::string out;
  // The line starts out as the bare indent, so a size above the indent's means that it already
  // holds a word.
  std::string line(indent);
  while (!text.empty()) {
    const size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    // Without a space left, `word` is the whole rest and the text has to be emptied explicitly:
    // npos + 1 wraps to 0, so the substr alone would give the same text again and the loop would
    // not end.
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    // Filled greedily: with 70 columns used, a word of 9 still fits (70 + 1 + 9 = 80) and one of
    // 10 starts a new line. The first condition keeps an overlong word from leaving a line with
    // nothing but the indent before it.
    if (line.size() > indent.size() && line.size() + 1 + word.size() > kWidth) {
      out += line + "\n";
      line = indent;
    }
    if (line.size() > indent.size()) line += ' ';
    line += word;
  }
  // The last line is still pending when the text runs out.
  return out + line + "\n";
}

}  // namespace

Command ParseCommandLine(std::span<const std::string_view> args) {
  // A default Command has the kind kServe.
  if (args.empty()) return {};
  const std::string_view first = args[0];
  if (args.size() == 1 && (first == "--help" || first == "-h"))
    return {.kind = Command::Kind::kHelp};
  if (args.size() == 1 && first == "--version") return {.kind = Command::Kind::kVersion};
  if (first == "backup" || first == "restore") {
    // The leading dash is refused so that a mistyped option, as in "restore --force", is not taken
    // for a folder; a folder that is really named so can be given as ./--force.
    if (args.size() != 2 || args[1].empty() || args[1].starts_with('-')) {
      return {.kind = Command::Kind::kUsageError,
              .problem = fmt::format("{} takes one argument: the backup folder", first)};
    }
    // The folder is copied into a string, so the Command does not depend on the lifetime of the
    // arguments.
    return {.kind = first == "backup" ? Command::Kind::kBackup : Command::Kind::kRestore,
            .dir = std::string(args[1])};
  }
  if (first == "reset-admin-password") {
    if (args.size() != 1) {
      return {.kind = Command::Kind::kUsageError,
              .problem = "reset-admin-password takes no argument"};
    }
    return {.kind = Command::Kind::kResetAdminPassword};
  }
  // "--help backup" gets this far because the checks above want the option alone; without this
  // step it would be reported as an unknown argument.
  if (args.size() > 1 && (first == "--help" || first == "-h" || first == "--version")) {
    return {.kind = Command::Kind::kUsageError,
            .problem = fmt::format("{} takes no argument", first)};
  }
  return {.kind = Command::Kind::kUsageError,
          .problem = fmt::format("unknown argument: {}", first)};
}

std::string UsageText() {
  return "Usage: stashly [backup DIR | restore DIR | reset-admin-password | --help | --version]\n"
         "Run \"stashly --help\" for the commands and the deployment settings.\n";
}

std::string HelpText() {
  // The literal is a format string: its one {} takes the version, and a brace meant as text would
  // have to be doubled.
  std::string text = fmt::format(
      "Usage: stashly [COMMAND]\n"
      "\n"
      "Stashly {} hands over texts and files by five-character retrieval\n"
      "codes. It keeps its database and stored files in ./data and its web themes\n"
      "in ./themes, below the directory it is started in.\n"
      "\n"
      "Commands:\n"
      "  (none)        serve HTTP until SIGTERM or SIGINT. The first signal stops\n"
      "                accepting connections and lets requests in flight finish\n"
      "                (see STASHLY_SHUTDOWN_GRACE); a second one ends the process\n"
      "                at once.\n"
      "  backup DIR    copy the database and the stored files into DIR, a new or\n"
      "                empty folder; safe while the service runs.\n"
      "  restore DIR   put a backup made by \"backup\" back into ./data; the service\n"
      "                must be stopped. An existing ./data is kept beside it,\n"
      "                renamed.\n"
      "  reset-admin-password\n"
      "                replace the administrator password with a new generated\n"
      "                one, written to ./data/initial-admin-password (readable by\n"
      "                its owner only) and never shown; the service must be\n"
      "                stopped. Run it as the service's user, or as root.\n"
      "  --help, -h    show this text.\n"
      "  --version     show the version.\n"
      "\n"
      "Deployment settings, read from the environment (unset or empty: the default):\n",
      STASHLY_VERSION);
  for (const SettingHelp& setting : kSettings) {
    // Wrapped ends its last line itself, hence no line feed after the second {}.
    text += fmt::format("  {}\n{}", setting.name, Wrapped(setting.meaning, "      "));
  }
  text +=
      "\n"
      "Everything else is set in the administrator's console and kept in the database.\n";
  return text;
}

std::string VersionText() { return std::string("stashly ") + STASHLY_VERSION + "\n"; }

std::string_view ProgramVersion() { return STASHLY_VERSION; }

}  // namespace stashly
