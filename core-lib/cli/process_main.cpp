#include "core-lib/cli/process_main.h"

#include <cstdlib>
#include <iostream>
#include <system_error>
#include <variant>
#include <vector>

#include "core-lib/cli/command_line.h"
#include "core-lib/cli/run_cli.h"

namespace lumvale::cli {

std::optional<std::filesystem::path> claude_dir_under_config_dir(const std::filesystem::path& folder) {
  std::filesystem::path candidate = folder / "claude";
  std::error_code ec;
  if (std::filesystem::is_directory(candidate, ec) && !ec) return candidate;
  return std::nullopt;
}

std::optional<std::filesystem::path> pin_claude_config_dir() {
  if (std::getenv("CLAUDE_CONFIG_DIR") != nullptr) return std::nullopt;
  const char* config_dir = std::getenv("LV_CONFIG_DIR");
  if (config_dir == nullptr) return std::nullopt;
  auto claude = claude_dir_under_config_dir(std::filesystem::path(config_dir));
  if (!claude) return std::nullopt;
  ::setenv("CLAUDE_CONFIG_DIR", claude->c_str(), 1);
  return claude;
}

std::string failure_line(const Error& error) { return "Error: " + error.display() + "\n"; }

int process_main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::string program =
      args.empty() ? std::string(kProgramName) : std::filesystem::path(args.front()).filename().string();
  if (program.empty()) program = kProgramName;

  ParseOutcome outcome = parse_command_line(args);
  if (auto* exit = std::get_if<ParseExit>(&outcome)) {
    std::cout << exit->out << std::flush;
    std::cerr << exit->err << std::flush;
    return exit->status;
  }
  Cli cli = std::move(std::get<Cli>(outcome));

  // Every child started later inherits it; set while this is the only thread.
  (void)pin_claude_config_dir();

  auto result = run_cli(std::move(cli), program);
  if (!result) {
    std::cout.flush();
    std::cerr << failure_line(result.error()) << std::flush;
    return 1;
  }
  return 0;
}

}  // namespace lumvale::cli
