#include "core-lib/cli/run_cli.h"

#include <array>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include "core-lib/cli/photo_commands.h"
#include "core-lib/cli/transcribe_command.h"
#include "core/log.h"

namespace lumvale::cli {

namespace {

// The log filter of each sub-command, in the order of CliCommand's alternatives. The
// four quiet ones print their answer on standard output or standard error and must not
// have it mixed with info lines.
constexpr std::array<std::string_view, kSubcommandCount> kLogFilters = {
    kDefaultLogFilter,  // transcribe
    kDefaultLogFilter,  // export-progress
    kDefaultLogFilter,  // parse-time-logs
    kDefaultLogFilter,  // stats
    kDefaultLogFilter,  // caption
    kDefaultLogFilter,  // mcp-server
    kDefaultLogFilter,  // install-engine
    kWarnLogFilter,     // tool
    kWarnLogFilter,     // app
    kWarnLogFilter,     // listen
    kDefaultLogFilter,  // daemon
    kDefaultLogFilter,  // fetch-cloud-ids
    kDefaultLogFilter,  // geocode-batch
    kDefaultLogFilter,  // never-read-hook
    kDefaultLogFilter,  // round-refused-hook
    kWarnLogFilter,     // mac-tool-hook
    kDefaultLogFilter,  // photos-probe
};

Result<void> not_available(std::string_view name) {
  return fail(std::string(name) + " is not available yet");
}

// One entry per sub-command; a body that lands replaces its line.
struct Dispatch {
  Result<void> operator()(const Transcribe& c) const { return run_transcribe(c); }
  Result<void> operator()(const ExportProgress&) const { return not_available("export-progress"); }
  Result<void> operator()(const ParseTimeLogs&) const { return not_available("parse-time-logs"); }
  Result<void> operator()(const Stats&) const { return not_available("stats"); }
  Result<void> operator()(const Caption&) const { return not_available("caption"); }
  Result<void> operator()(const McpServer&) const { return not_available("mcp-server"); }
  Result<void> operator()(const InstallEngine&) const { return not_available("install-engine"); }
  Result<void> operator()(const Tool&) const { return not_available("tool"); }
  Result<void> operator()(const App&) const { return not_available("app"); }
  Result<void> operator()(const Listen&) const { return not_available("listen"); }
  Result<void> operator()(const Daemon& c) const { return daemon::run_daemon(daemon_options(c)); }
  Result<void> operator()(const FetchCloudIds&) const { return fetch_cloud_ids(std::cin, std::cout); }
  Result<void> operator()(const GeocodeBatch&) const { return not_available("geocode-batch"); }
  Result<void> operator()(const NeverReadHook&) const { return not_available("never-read-hook"); }
  Result<void> operator()(const RoundRefusedHook&) const { return not_available("round-refused-hook"); }
  Result<void> operator()(const MacToolHook&) const { return not_available("mac-tool-hook"); }
  Result<void> operator()(const PhotosProbe& c) const { return photos_probe(c, std::cout); }
};

}  // namespace

std::string_view log_filter_for(const Cli& cli) {
  return cli.command ? kLogFilters[cli.command->index()] : kDefaultLogFilter;
}

void install_log_subscriber(std::string_view filter) {
  if (const char* env = std::getenv("LV_LOG"); env != nullptr && *env != '\0' && log::set_filter(env)) return;
  bool parsed = log::set_filter(filter);
  LV_ASSERT(parsed, "the dispatcher's filters are valid");
}

void init_cli_logging(std::string_view filter) {
  static std::once_flag once;
  std::call_once(once, [filter] { install_log_subscriber(filter); });
}

daemon::DaemonOptions daemon_options(const Daemon& command) {
  return daemon::DaemonOptions{
      .once = command.once,
      .port = command.port,
      .force_migrate = command.force_migrate,
      .idle_shutdown = command.idle_shutdown,
  };
}

Result<void> print_help(std::ostream& out, std::string_view program) {
  out << short_help_text(program);
  out.flush();
  if (!out) return fail("Failed to write the help to standard output");
  return {};
}

Result<void> run_cli(Cli cli, std::string_view program) {
  init_cli_logging(log_filter_for(cli));
  if (!cli.command) return print_help(std::cout, program);
  return std::visit(Dispatch{}, *cli.command);
}

}  // namespace lumvale::cli
