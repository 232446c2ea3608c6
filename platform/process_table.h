// A snapshot of the running processes (from /proc) and signals sent through a pidfd,
// so a process is recognised from outside and a pid that has since been reused by
// another process is never signalled.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/process_watch.h"

namespace lumvale::platform {

struct ProcessInfo {
  int pid = 0;
  std::optional<std::filesystem::path> executable;      // none when unreadable
  std::vector<std::string> args;                        // empty when unreadable; args[0] as started
  std::optional<std::filesystem::path> working_folder;  // none when unreadable
  std::uint64_t running_seconds = 0;                    // whole seconds since it started
  // When it started, in clock ticks since boot: with the pid, it tells this process
  // apart from a later one that reuses the pid. None when unreadable.
  std::optional<std::uint64_t> start_ticks;
};

// Every live process; zombies (ended, not yet reaped) and processes that end while
// they are read are left out. Fields that can't be read are left empty.
std::vector<ProcessInfo> process_snapshot();

// One process by pid; none when it is gone or a zombie.
std::optional<ProcessInfo> read_process(int pid);

// The start time of `pid` in clock ticks since boot; none when it is gone.
std::optional<std::uint64_t> process_start_ticks(int pid);

// Sends `signal` to the process the handle holds. Through the pidfd when there is one,
// so a reused pid can't be hit; a polling handle (no pidfds in this kernel) signals by
// pid only while the pid still has `start_ticks`, the start time it was opened with.
Result<void> send_signal(const ProcessHandle& process, int signal, std::optional<std::uint64_t> start_ticks);

}  // namespace lumvale::platform
