// The command line of lumvale_daemon: one record per sub-command, the CLI11
// definition that describes every option and help text, and the parse step that
// turns an argument vector into either the record or an exit (help, version, a
// usage error). The definition does no work; run_cli runs the chosen sub-command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace CLI {
class App;
}

namespace lumvale::cli {

// --- one record per sub-command, fields after parsing with defaults applied ---

struct Transcribe {
  std::filesystem::path input;
  std::optional<std::filesystem::path> output;
  std::string language;  // "auto" by default
  bool translate = false;
  std::string model;  // "large-v3-turbo" by default; any text is accepted
  bool text_only = false;
  bool operator==(const Transcribe&) const = default;
};

struct ExportProgress {
  std::optional<std::filesystem::path> path;
  std::filesystem::path output;
  std::vector<std::string> assets;  // each value split at ","; photos, voicememos, journal by default
  bool operator==(const ExportProgress&) const = default;
};

struct ParseTimeLogs {
  std::optional<std::filesystem::path> path;
  bool force = false;
  bool operator==(const ParseTimeLogs&) const = default;
};

struct Stats {
  bool json = false;
  bool operator==(const Stats&) const = default;
};

struct Caption {
  std::filesystem::path input;
  std::string model;   // "moondream:1.8b" by default
  std::string prompt;  // "Describe this image in detail." by default
  bool operator==(const Caption&) const = default;
};

struct McpServer {
  bool operator==(const McpServer&) const = default;
};

struct InstallEngine {
  std::string engine;
  bool operator==(const InstallEngine&) const = default;
};

struct Tool {
  std::vector<std::string> args;  // everything after `tool`, unchanged
  bool operator==(const Tool&) const = default;
};

struct App {
  std::string action;
  std::optional<std::string> arg;
  bool operator==(const App&) const = default;
};

struct Listen {
  std::optional<std::string> prompt;
  std::optional<std::string> language;
  std::optional<std::uint64_t> max_minutes;  // the `--max` option
  bool no_keep = false;
  bool json = false;
  bool operator==(const Listen&) const = default;
};

struct Daemon {
  bool once = false;
  std::uint16_t port = 0;  // 0: the edition's default port, with fallback
  bool force_migrate = false;
  std::optional<std::uint64_t> idle_shutdown;  // seconds; none: never self-reap
  bool operator==(const Daemon&) const = default;
};

struct FetchCloudIds {
  bool operator==(const FetchCloudIds&) const = default;
};

struct GeocodeBatch {
  std::int32_t pacing_millis = 120;
  bool operator==(const GeocodeBatch&) const = default;
};

struct NeverReadHook {
  bool operator==(const NeverReadHook&) const = default;
};

struct RoundRefusedHook {
  bool operator==(const RoundRefusedHook&) const = default;
};

struct MacToolHook {
  bool operator==(const MacToolHook&) const = default;
};

struct PhotosProbe {
  bool with_data = false;
  bool operator==(const PhotosProbe&) const = default;
};

// The alternatives are in the order of the help's list of sub-commands; the
// dispatcher's tables are indexed by it.
using CliCommand = std::variant<Transcribe, ExportProgress, ParseTimeLogs, Stats, Caption, McpServer,
                                InstallEngine, Tool, App, Listen, Daemon, FetchCloudIds, GeocodeBatch,
                                NeverReadHook, RoundRefusedHook, MacToolHook, PhotosProbe>;

inline constexpr std::size_t kSubcommandCount = std::variant_size_v<CliCommand>;

// The sub-command names, in the order of CliCommand's alternatives.
inline constexpr std::string_view kSubcommandNames[kSubcommandCount] = {"transcribe",
                                                                        "export-progress",
                                                                        "parse-time-logs",
                                                                        "stats",
                                                                        "caption",
                                                                        "mcp-server",
                                                                        "install-engine",
                                                                        "tool",
                                                                        "app",
                                                                        "listen",
                                                                        "daemon",
                                                                        "fetch-cloud-ids",
                                                                        "geocode-batch",
                                                                        "never-read-hook",
                                                                        "round-refused-hook",
                                                                        "mac-tool-hook",
                                                                        "photos-probe"};

std::string_view subcommand_name(const CliCommand& command);

// The parsed command line; no command when none was named.
struct Cli {
  std::optional<CliCommand> command;
  bool operator==(const Cli&) const = default;
};
using ParsedCommandLine = Cli;

// --- the definition ---

// Which form of the descriptions and option help texts the definition carries: the
// short one (the list of sub-commands, `-h`) or the long one where there is one
// (`--help`, `help <sub-command>`).
enum class HelpForm : std::uint8_t { short_form, long_form };

// "0.7.2 (<commit> <ref>)": the program's version and the commit it was built from.
std::string version_text();

// Builds the whole definition: the top-level command, its 17 sub-commands (hidden ones
// left out of the list) and `help`. No side effects; callable any number of times.
// `program` names the command in the usage lines (the file name it was started as).
std::unique_ptr<CLI::App> cli_command(std::string_view program = "scribbet",
                                      HelpForm form = HelpForm::short_form);

// Turns a parsed definition into the record. Fails (a usage error) only when a value
// the parser accepted is still missing or unreadable.
Result<Cli> cli_from_arg_matches(const CLI::App& matches);

// --- parsing ---

// A command line that ends before anything runs: help or version (status 0, text on
// standard output) or a usage error (status 2, text on standard error).
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

using ParseOutcome = std::variant<Cli, ParseExit>;

// Parses the whole argument vector; its first element is the program's path.
ParseOutcome parse_command_line(std::span<const std::string> args);

// The help as `-h` prints it at the top level (`program` names it in the usage line).
std::string short_help_text(std::string_view program = "scribbet");

}  // namespace lumvale::cli
