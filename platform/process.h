// Running a child program and collecting what it prints. Every child of the daemon is
// started here: an argument list (never a shell string built from input), standard
// input from /dev/null, no inherited descriptors, its own process group, default
// signal handling, and a time-out that kills the whole group.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace lumvale::platform {

struct RunOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Past this, further output of each stream is read and dropped, so a runaway child
  // cannot make the caller hold all it prints.
  std::size_t max_output = std::size_t{1} << 20;
};

struct RunResult {
  std::string out;         // standard output
  std::string err;         // standard error
  int exit_code = -1;      // the exit status, or -1 when it ended by a signal
  int signal = 0;          // the signal that ended it, or 0
  bool timed_out = false;  // killed at the deadline (with its process group)
};

// Runs `program` with `args` (argv[0] is the program path) and waits for it to end.
// Fails only when it cannot be started.
Result<RunResult> run_process(const std::filesystem::path& program, std::span<const std::string> args,
                              const RunOptions& options = {});

// Starts `program` with `args` (as run_process) to outlive this process: a session
// of its own, so neither this process's end nor a Ctrl+C in its terminal ends it, all
// three standard streams on /dev/null, no inherited descriptors, default signal
// handling. It is never waited for; once this process ends, init reaps it. Fails only
// when it cannot be started, with the system's reason alone (the caller says what
// it was starting).
Result<void> start_detached(const std::filesystem::path& program, std::span<const std::string> args);

// The first executable file named `name` in the folders of PATH.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

}  // namespace lumvale::platform
