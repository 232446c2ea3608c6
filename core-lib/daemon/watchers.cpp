#include "core-lib/daemon/watchers.h"

#include <fmt/format.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>

#include "core-lib/daemon/app_tie.h"
#include "core-lib/daemon/port_file.h"
#include "core/log.h"

namespace lumvale::daemon {
namespace {

using namespace std::chrono_literals;

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::daemon::watchers");
  return l;
}

spdlog::logger& cli_logger() {
  static spdlog::logger& l = log::get("lumvale::cli");
  return l;
}

// Console lines go to standard error, whole.
void print_line(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Sleeps until `deadline`; false when `stop` was requested first.
bool sleep_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  return !cv.wait_until(lock, stop, deadline, [] { return false; }) && !stop.stop_requested();
}

// Stop request, lease, port file: each step is safe to repeat when another watcher or
// the main loop runs it too.
void run_shutdown_steps(DaemonState& state, std::uint16_t port, const ShutdownSteps& steps) {
  state.stop_requested.store(true);
  if (steps.release_folder_keeper) {
    try {
      steps.release_folder_keeper();
    } catch (const std::exception& e) {
      LV_WARN(logger(), "Giving up the folder-keeper lease failed: {}", e.what());
    } catch (...) {
      LV_WARN(logger(), "Giving up the folder-keeper lease failed");
    }
  }
  remove_port_file(steps.port_file.empty() ? daemon_port_file_path() : steps.port_file, port);
}

void end_process(const ShutdownSteps& steps, int status) {
  if (steps.end_process) {
    steps.end_process(status);
    return;
  }
  exit_daemon_process(status);
}

// Runs `reap` on a thread of its own and waits for it at most `limit`. A reap that
// takes longer is left running; the process ends under it.
void reap_with_limit(const std::function<void()>& reap, std::chrono::milliseconds limit) {
  if (!reap) return;
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([reap, done] {
    try {
      reap();
    } catch (...) {
      // Its outcome is dropped either way.
    }
    done->set_value();
  }).detach();
  (void)finished.wait_for(limit);
}

}  // namespace

void exit_daemon_process(int status) {
  {
    auto& registry = log::detail::registry();
    std::lock_guard lock(registry.mutex);
    for (auto& [name, logger] : registry.loggers) logger->flush();
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

std::optional<platform::ConsoleEvent> wait_console_control_event(std::stop_token stop) {
  auto listener = platform::ConsoleEventListener::start();
  if (!listener) {
    LV_WARN(logger(), "Console events cannot be received ({}); treating it as Ctrl+C",
            listener.error().display());
    return platform::ConsoleEvent::ctrl_c;
  }
  while (!stop.stop_requested()) {
    if (auto event = listener->wait(100ms)) return event;
  }
  return std::nullopt;
}

void watch_app_liaison(std::optional<platform::ProcessHandle> app, std::shared_ptr<DaemonState> state,
                       std::uint16_t port, AppWatchOptions options, std::stop_token stop) {
  std::string reason;
  if (app) {
    auto end = await_console_close(std::move(*app), stop);
    if (!end) return;
    reason = std::string(tie_end_name(*end));
  } else {
    auto event = wait_console_control_event(stop);
    if (!event) return;
    reason = std::string(platform::console_event_name(*event));
  }

  LV_WARN(cli_logger(), "[DAEMON_SHUTDOWN] pid={} signal={} graceful=true", ::getpid(), reason);
  print_line(fmt::format("\nShutting down ({})...\n", reason));
  run_shutdown_steps(*state, port, options.steps);
  reap_with_limit(options.reap_browser_verify_sessions, options.reap_limit);
  std::this_thread::sleep_for(options.final_pause);
  end_process(options.steps, 0);
}

void watch_idle_shutdown(std::shared_ptr<DaemonState> state, std::uint64_t idle_shutdown_secs,
                         std::uint16_t port, IdleWatchOptions options, std::stop_token stop) {
  LV_ASSERT(options.tick > 0ms, "the idle watcher needs a tick");
  const std::chrono::nanoseconds threshold =
      std::chrono::seconds(std::max<std::uint64_t>(idle_shutdown_secs, 1));
  std::uint64_t idle_ticks = 0;
  auto next_tick = std::chrono::steady_clock::now();  // the first tick fires at once

  while (sleep_until(next_tick, stop)) {
    next_tick += options.tick;  // a fixed schedule: missed ticks fire one after another
    if (state->stop_requested.load()) return;

    const std::size_t subscribers = state->event_subscriber_count();
    bool has_jobs = false;
    if (options.jobs_in_flight) {
      try {
        has_jobs = options.jobs_in_flight();
      } catch (...) {
        has_jobs = true;  // when in doubt, the daemon is not idle
      }
    }
    const bool busy = state->transcription_active->load();

    if (subscribers != 0 || has_jobs || busy) {
      idle_ticks = 0;
      continue;
    }
    ++idle_ticks;
    const auto idle = options.tick * idle_ticks;
    if (idle < threshold) continue;

    const auto idle_secs = std::chrono::duration_cast<std::chrono::seconds>(idle).count();
    print_line(
        fmt::format("Idle for {}s (no jobs, no SSE subscribers) — self-reaping (--idle-shutdown {}s)\n",
                    idle_secs, idle_shutdown_secs));
    run_shutdown_steps(*state, port, options.steps);
    end_process(options.steps, 0);
    return;
  }
}

std::jthread spawn_app_watcher(std::optional<platform::ProcessHandle> app, std::shared_ptr<DaemonState> state,
                               std::uint16_t port, AppWatchOptions options) {
  return std::jthread([app = std::move(app), state = std::move(state), port,
                       options = std::move(options)](std::stop_token stop) mutable {
    try {
      watch_app_liaison(std::move(app), std::move(state), port, std::move(options), stop);
    } catch (const std::exception& e) {
      LV_ERROR(logger(), "The app watcher failed: {}", e.what());
    }
  });
}

std::jthread spawn_idle_watcher(std::shared_ptr<DaemonState> state, std::uint64_t idle_shutdown_secs,
                                std::uint16_t port, IdleWatchOptions options) {
  return std::jthread([state = std::move(state), idle_shutdown_secs, port,
                       options = std::move(options)](std::stop_token stop) mutable {
    try {
      watch_idle_shutdown(std::move(state), idle_shutdown_secs, port, std::move(options), stop);
    } catch (const std::exception& e) {
      LV_ERROR(logger(), "The idle watcher failed: {}", e.what());
    }
  });
}

}  // namespace lumvale::daemon
