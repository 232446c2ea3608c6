// The sub-command dispatcher: sets up logging once with the sub-command's filter, then
// runs that sub-command (or prints the help when none was named) and hands back its
// result. The entry turns an error into the "Error: …" line and exit status 1.
#pragma once

#include <iosfwd>
#include <string_view>

#include "core-lib/cli/command_line.h"
#include "core-lib/daemon/run_daemon.h"
#include "core/error.h"

namespace lumvale::cli {

// Info for everything, with the HTTP layers lowered to warn.
inline constexpr std::string_view kDefaultLogFilter =
    "info,httplib=warn,lumvale::http_client=warn,lumvale::utils::http_client=warn";
// For sub-commands whose standard error a person or an agent reads as their answer.
inline constexpr std::string_view kWarnLogFilter = "warn";

// The filter chosen for a command line; it depends on the sub-command only.
std::string_view log_filter_for(const Cli& cli);

// Installs the process-wide filter the first time it is called; later calls do
// nothing. LV_LOG, when set and readable, wins over `filter`.
void init_cli_logging(std::string_view filter);

// The body run once by init_cli_logging (exposed for tests).
void install_log_subscriber(std::string_view filter);

// The daemon's start-up options from its sub-command.
daemon::DaemonOptions daemon_options(const Daemon& command);

// The name the usage lines give the program when the entry does not pass its own.
inline constexpr std::string_view kProgramName = "lumvale_daemon";

// Prints the top-level help as `-h` does; an output failure is the error.
Result<void> print_help(std::ostream& out, std::string_view program = kProgramName);

// Runs one command line: logging first, then the sub-command's body, whose result is
// returned unchanged. `program` names the program in the help's usage line.
Result<void> run_cli(Cli cli, std::string_view program = kProgramName);

}  // namespace lumvale::cli
