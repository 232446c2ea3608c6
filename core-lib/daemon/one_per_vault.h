// One daemon per vault. Every daemon makes the vault's agent working folder its own
// working folder, so a running daemon's vault is recognised from outside: same program
// file, the "daemon" sub-command, the same working folder. A starting daemon ends the
// earlier daemons of its vault (the newest wins), and holds the vault's start-up lock
// while it does so and until its port file is written.
//
// Daemons started together must neither end each other nor wait on each other: a
// start takes the lock before it moves into the agent folder, so one still waiting
// for the lock is never taken for an earlier daemon; and a start that finds, once it
// has the lock, that another daemon took the vault after this one began (the port
// file was written since, and its daemon answers) leaves the vault to that one and
// ends instead of replacing it. Only a daemon that was serving before this start
// began is an earlier one.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "core/error.h"
#include "platform/file_lock.h"

namespace lumvale::daemon {

// True when a process is a daemon of the vault whose agent working folder is
// `agent_cwd`: its executable is known and the same path as `own_executable`, its
// second argument is exactly "daemon", and its working folder is known and the same
// path as `agent_cwd` (paths compared component by component).
bool is_same_vault_daemon(const std::optional<std::filesystem::path>& executable, std::span<const std::string> args,
                          const std::optional<std::filesystem::path>& working_folder,
                          const std::filesystem::path& own_executable, const std::filesystem::path& agent_cwd);

// Ends every other daemon of this vault: asks each to terminate (SIGTERM), checks every
// 250 ms, and kills the ones still running once `wait` has passed. Every signal goes
// through a pidfd opened on the very process that was recognised, so a pid reused in
// the meantime by another process is never hit. Returns how many it found. Blocks the
// calling thread; returns 0 at once when there are none or this program's executable
// can't be found.
std::size_t stop_other_vault_daemons(const std::filesystem::path& agent_cwd, std::chrono::milliseconds wait);
// The same with this program's executable given (tests, and callers that know it).
std::size_t stop_other_vault_daemons_of(const std::filesystem::path& own_executable,
                                        const std::filesystem::path& agent_cwd, std::chrono::milliseconds wait);

// The vault's start-up lock, "daemon-startup.lock" in its state folder. The start-up
// sequence holds it from before stop_other_vault_daemons until its port file is
// written; a second daemon of the vault waits for it and then ends the first.
class StartupLock {
 public:
  explicit StartupLock(platform::FileLock lock) : lock_(std::move(lock)) {}
  // Lets the next starting daemon go ahead. Idempotent; the destructor does it too.
  void release() { lock_.release(); }
  bool held() const { return lock_.held(); }

 private:
  platform::FileLock lock_;
};

inline constexpr std::string_view kStartupLockFileName = "daemon-startup.lock";

// Creates the state folder when missing and waits as long as it takes for the lock.
Result<StartupLock> acquire_startup_lock(const std::filesystem::path& vault_state_folder);

// Whether the port file was written at or after `since`. A start that finds the file
// written after the moment it began was started together with the daemon that wrote
// it; one that finds an older file faces an earlier daemon.
bool port_file_written_since(const std::filesystem::path& port_file, std::filesystem::file_time_type since);

// When this process started (to the kernel's clock tick, rounded down), on the clock of
// file times; none when the system does not say.
std::optional<std::filesystem::file_time_type> own_process_start_time();

}  // namespace lumvale::daemon
