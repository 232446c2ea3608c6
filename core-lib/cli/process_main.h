// The entry of every lumvale_daemon process: parse the command line (nothing runs
// before that), pin the agent program's configuration folder in the environment while
// the process still has one thread, run the sub-command, and turn its outcome into the
// exit status.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"

namespace lumvale::cli {

// `folder`/claude when that names an existing folder (links followed); none when it
// is missing, a file, or cannot be examined. Creates nothing, normalises nothing.
std::optional<std::filesystem::path> claude_dir_under_config_dir(const std::filesystem::path& folder);

// When CLAUDE_CONFIG_DIR is absent (a present one, even empty, is left alone) and
// LV_CONFIG_DIR names a folder with a `claude` folder in it, sets CLAUDE_CONFIG_DIR to
// that folder for this process and its children. Returns what it set. Must run before
// any other thread exists.
std::optional<std::filesystem::path> pin_claude_config_dir();

// The one line a failed sub-command prints: "Error: <message>: <cause>: <cause>\n".
std::string failure_line(const Error& error);

// The whole process: 0 on success, help or version; 1 when the sub-command failed;
// 2 when the command line does not parse.
int process_main(int argc, char** argv);

}  // namespace lumvale::cli
