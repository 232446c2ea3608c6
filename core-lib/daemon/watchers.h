// The two watchers that end a daemon process with status 0:
//
// - the app watcher ties the daemon to the desktop app that started it (LV_APP_PID) and
//   to the console: it ends the daemon when the app's process ends or a console
//   control event arrives (Ctrl+C, the terminal closing, a shutdown request);
// - the idle watcher (--idle-shutdown N) ends a daemon started for one job once it has
//   had no work and no event-bus subscriber for N seconds.
//
// On the way out both set the state's stop request, give up the folder-keeper lease
// and remove the port file while it still names this daemon's port, so the vault's
// next daemon starts cleanly. Each runs on a thread of its own (see the spawn_
// functions); the process ending is a callback so tests can watch it happen.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include "core-lib/daemon/daemon_state.h"
#include "platform/console_events.h"
#include "platform/process_watch.h"

namespace lumvale::daemon {

// Ends the process: flushes the logs and standard streams, then _Exit(status).
[[noreturn]] void exit_daemon_process(int status);

// The clean-up both watchers run before ending the process.
struct ShutdownSteps {
  // Gives this daemon's folder-keeper lease up; never fails. Empty: nothing to give up.
  std::function<void()> release_folder_keeper;
  // The port file to remove while it names our port. Empty: daemon_port_file_path().
  std::filesystem::path port_file;
  // Ends the process with the status. Empty: exit_daemon_process. When a callback
  // returns (tests), the watcher returns too.
  std::function<void(int status)> end_process;
};

struct AppWatchOptions {
  ShutdownSteps steps;
  // Ends the agent sessions the browser verification started. Empty: nothing to reap.
  // Given at most `reap_limit`; its outcome, exception included, is dropped.
  std::function<void()> reap_browser_verify_sessions;
  std::chrono::milliseconds reap_limit{3000};
  // The pause before the process ends.
  std::chrono::milliseconds final_pause{200};
};

struct IdleWatchOptions {
  ShutdownSteps steps;
  // Whether the GPU scheduler has a job queued or running. Empty: no scheduler can be
  // seen (workers held by the setup gate), which counts as no jobs. The daemon passes
  // a callable that reads `state.gpu_scheduler` under its read side.
  std::function<bool()> jobs_in_flight;
  std::chrono::milliseconds tick{5000};
};

// The first console control event to arrive; none when `stop` was requested first.
// When the listener can't be installed the wait ends at once with ctrl_c.
std::optional<platform::ConsoleEvent> wait_console_control_event(std::stop_token stop = {});

// Waits for the app's end (with `app`) or a console control event (with or without),
// then logs "[DAEMON_SHUTDOWN] pid=<pid> signal=<reason> graceful=true" (warning,
// lumvale::cli), prints "\nShutting down (<reason>)...\n" to standard error, runs the
// shutdown steps, reaps the browser-verification sessions (capped), pauses and ends
// the process with status 0. `stop` (tests, orderly teardown) ends the wait without
// any of that. `stop_requested` of the state does not stop it.
void watch_app_liaison(std::optional<platform::ProcessHandle> app, std::shared_ptr<DaemonState> state,
                       std::uint16_t port, AppWatchOptions options = {}, std::stop_token stop = {});

// Ticks every `options.tick`, the first at once (missed ticks fire one after another).
// A tick is idle when nobody is subscribed to the event bus, no job is in flight and
// no transcription runs; any other tick sets the idle count back to 0. Once the idle
// ticks add up to max(N, 1) seconds it prints "Idle for <idle>s (no jobs, no SSE
// subscribers) — self-reaping (--idle-shutdown <N>s)\n" to standard error, runs the
// shutdown steps and ends the process with status 0. Returns without ending anything
// when it sees `stop_requested` of the state, or when `stop` is requested.
void watch_idle_shutdown(std::shared_ptr<DaemonState> state, std::uint64_t idle_shutdown_secs,
                         std::uint16_t port, IdleWatchOptions options = {}, std::stop_token stop = {});

// The watchers on threads of their own. Dropping the thread requests its stop and
// joins it; the daemon keeps the threads for its whole life.
std::jthread spawn_app_watcher(std::optional<platform::ProcessHandle> app, std::shared_ptr<DaemonState> state,
                               std::uint16_t port, AppWatchOptions options = {});
std::jthread spawn_idle_watcher(std::shared_ptr<DaemonState> state, std::uint64_t idle_shutdown_secs,
                                std::uint16_t port, IdleWatchOptions options = {});

}  // namespace lumvale::daemon
