#include "core-lib/daemon/run_daemon.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core-lib/daemon/daemon_helpers.h"
#include "core-lib/daemon/daemon_loop.h"
#include "core-lib/daemon/daemon_state.h"
#include "core-lib/daemon/fresh_install.h"
#include "core-lib/daemon/http_server.h"
#include "core-lib/daemon/one_per_vault.h"
#include "core-lib/daemon/pending_migrations.h"
#include "core-lib/daemon/port_file.h"
#include "core-lib/daemon/registry_step.h"
#include "core-lib/daemon/setup_gate.h"
#include "core-lib/daemon/sidecar.h"
#include "core-lib/daemon/startup_corrections.h"
#include "core-lib/daemon/watchers.h"
#include "core-lib/workers/gpu_scheduler.h"
#include "core-lib/services/background_priority.h"
#include "core-lib/services/config_service.h"
#include "core-lib/services/folder_keeper_lease.h"
#include "core-lib/services/registry_index.h"
#include "core-lib/utils/paths.h"
#include "core/edition.h"
#include "core/log.h"
#include "core/models/config/derived_values.h"
#include "core/text/unicode.h"
#include "platform/console_events.h"
#include "platform/known_folders.h"
#include "platform/system_info.h"

namespace lumvale::daemon {
namespace {

namespace fs = std::filesystem;

// The port this edition binds when none is asked for and no app named a vault.
constexpr std::uint16_t kDefaultPort = 21437;
constexpr std::string_view kDisplayName = "Scribbet";
constexpr std::chrono::seconds kOtherDaemonsWait{15};

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::cli");
  return l;
}

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string current_folder_text() {
  std::error_code ec;
  auto here = fs::current_path(ec);
  return ec ? std::string("?") : text::path_text(here);
}

// Step 11: the server on the requested port, once more on any free port when the
// default port was only a preference.
Result<std::unique_ptr<ApiServer>> start_server(std::shared_ptr<DaemonState> state, std::uint16_t requested,
                                                bool fallback_allowed) {
  auto started = start_api_server(state, requested);
  if (started) return started;
  if (!fallback_allowed)
    return fail(Error(fmt::format("Failed to start daemon HTTP server: {}", started.error().display())));
  const std::string why = started.error().display();
  LV_WARN(logger(), "Daemon HTTP bind on port {} failed ({}). Retrying with OS-assigned port.", requested,
          why);
  print(fmt::format("warning: port {} busy ({}); retrying with OS-assigned port\n", requested, why));
  LV_ASSIGN_OR_RETURN(auto retried, start_api_server(state, 0),
                      "Failed to start daemon HTTP server (fallback)");
  return retried;
}

}  // namespace

Result<void> run_daemon(const DaemonOptions& options) {
  // Before any thread starts: a Ctrl+C or SIGTERM that comes before the app watcher
  // listens waits for it, so the daemon still ends through its orderly steps.
  platform::block_console_signals();
  // When this start began (the process, not this call: six daemons started at once may
  // come this far at quite different moments). A port file written later is that of
  // a daemon started together with this one.
  const auto began = own_process_start_time().value_or(fs::file_time_type::clock::now());

  // 1. Configuration.
  LV_ASSIGN_OR_RETURN(config::AppConfig config, services::load_app_config(), "Failed to load config");

  // 2. The start-up lock, held from before the stop of other daemons until the port
  // file is written, so two daemons starting together take turns. It is taken before
  // the move into the agent folder: a daemon still waiting for it is not yet
  // recognisable as one of this vault, and is never stopped as an earlier daemon.
  const fs::path port_file = daemon_port_file_path();
  std::optional<StartupLock> startup_lock;
  if (auto lock = acquire_startup_lock(utils::vault_cache_dir()))
    startup_lock.emplace(std::move(*lock));
  else
    LV_WARN(logger(), "one daemon per vault: could not take the start-up lock: {}", lock.error().display());
  // A daemon that took the vault after this one began was started together with it:
  // it serves already, and replacing it would only hand the vault on and on.
  if (!options.once && port_file_written_since(port_file, began)) {
    if (const auto serving = find_vault_daemon()) {
      LV_WARN(logger(), "one daemon per vault: pid {} started at the same time and serves this vault on port {}; {}",
              serving->status.pid, serving->port, "this one ends");
      print(fmt::format("A daemon of this vault started at the same time serves it on http://127.0.0.1:{}; "
                        "this one ends.\n",
                        serving->port));
      return {};
    }
  }

  // Working folder: every child starts in the vault's agent folder, and it is how
  // other daemons of this vault are recognised.
  const fs::path agent_cwd = utils::agent_cwd_dir();
  std::error_code cwd_error;
  fs::current_path(agent_cwd, cwd_error);
  if (cwd_error) {
    LV_WARN(logger(), "Could not set daemon working directory to {} ({}) — children will inherit {}",
            text::path_text(agent_cwd), cwd_error.message(), current_folder_text());
  } else {
    // 3. One daemon per vault.
    if (const std::size_t stopped = stop_other_vault_daemons(agent_cwd, kOtherDaemonsWait); stopped > 0)
      LV_WARN(logger(), "one daemon per vault: stopped {} earlier daemon(s) of this vault", stopped);
  }

  // 4. Fresh install.
  LV_RETURN_IF_ERROR(run_fresh_install_bootstrap(config, std::cerr), "");

  // 5. Legacy configuration folder.
  utils::run_vault_config_folder_migration(config.lumvale_path);

  // 6. Working values.
  const fs::path registry_folder = config::registry_folder(config);
  const std::optional<std::string> stored_identity = services::stored_active_identity_id();
  const std::string active_identity = stored_identity.value_or("");
  const bool pre_onboarding = is_pre_onboarding(config, stored_identity);

  // 7. Header.
  print(fmt::format("{} Daemon\n", kDisplayName));
  if (pre_onboarding) {
    print_pre_onboarding_lines(std::cerr, config, stored_identity);
  } else {
    print(fmt::format("Registry: {}\n", text::path_text(registry_folder)));
    print(fmt::format("Identity: {}\n", active_identity));
    print(fmt::format("Mode: {}\n", options.once ? "one-shot" : "continuous"));
  }
  print("\n");

  // Index work on every core must not hold up the API's answers.
  services::lower_parallel_pool_priority();

  // 8. Shared state.
  std::shared_ptr<DaemonState> state =
      new_daemon_shared_state(utils::app_temp_folder_path());
  LV_WARN(logger(), "[DAEMON_START] pid={} brand=scribbet version={} commit={} registry_path={}",
          ::getpid(), LV_VERSION, LV_GIT_COMMIT, text::path_text(registry_folder));

  // 9. One shot. A console signal ends it even in the middle of the index build.
  if (options.once) {
    std::jthread console_watch = spawn_app_watcher(std::nullopt, state, 0);
    if (pre_onboarding) {
      print("Skipping registry index (pre-onboarding)\n");
      state->set_startup_stage(std::nullopt);
    } else {
      LV_RETURN_IF_ERROR(reconcile_registry_on_start(*state, registry_folder), "");
      generate_entities_after_index(registry_folder, *state, active_identity);
    }
    print("\nDone.\n");
    return {};
  }

  // 10-11. Port and server.
  const bool vault_named = std::getenv("LV_CONFIG_DIR") != nullptr;
  const bool fallback_allowed = options.port == 0 && !vault_named;
  const std::uint16_t requested = fallback_allowed ? kDefaultPort : options.port;
  LV_ASSIGN_OR_RETURN(std::unique_ptr<ApiServer> server, start_server(state, requested, fallback_allowed),
                      "");
  const std::uint16_t bound_port = server->port();

  // 12. Port file.
  LV_RETURN_IF_ERROR(write_daemon_port_file(bound_port), "Failed to write port file");
  if (startup_lock) startup_lock->release();
  set_runtime_watch_port(bound_port);
  print(fmt::format("HTTP API + photo server listening on http://127.0.0.1:{}\n", bound_port));

  // The app and console watcher comes up before the index build, so that a stop
  // request or the app's end is heard while a large vault is being indexed.
  std::optional<platform::ProcessHandle> app = app_pid_from_env();
  if (app)
    LV_INFO(logger(), "[DAEMON_START] tied to {}: stops when it is gone", "the app's process handle");
  else
    LV_INFO(logger(), "[DAEMON_START] no app named in {}: runs until stopped", "LV_APP_PID");
  std::vector<std::jthread> watchers;
  watchers.push_back(spawn_app_watcher(std::move(app), state, bound_port));

  // 13. Registry step. A failure ends the daemon; the port file is removed so that
  // clients do not wait on a port nothing will answer.
  if (pre_onboarding) {
    print("Skipping registry index (pre-onboarding)\n");
    state->set_startup_stage(std::nullopt);
  } else if (auto reconciled = reconcile_registry_on_start(*state, registry_folder); !reconciled) {
    remove_daemon_port_file(bound_port);
    return reconciled;
  }
  // The build or catch-up just freed what it held (parsed notes, the map of indexed
  // paths, the rebuild's SQLite cache): give it back before the daemon settles to idle.
  platform::release_free_memory();

  // 14-15. Start-up corrections, then the background start-up tasks.
  run_startup_corrections(registry_folder, bound_port, std::cerr);
  spawn_background_startup_tasks();

  // 16. The workers' configuration, and the pending-migration hold.
  config::AppConfig snapshot = config;
  if (auto reloaded = services::load_app_config()) snapshot = std::move(*reloaded);
  SetupGateOptions gate;
  gate.daemon_port = bound_port;
  gate.build_registry = [](DaemonState& gate_state, const fs::path& folder) {
    auto opened = services::open_vault_registry_index(folder);
    Result<std::uint64_t> built = opened ? guarded_full_build(**opened, report_index_progress(gate_state.emitter))
                                         : Result<std::uint64_t>(fail(opened.error()));
    if (!built) {
      LV_ERROR(logger(), "Post-onboarding index build failed: {}", built.error().display());
      return;
    }
    gate_state.registry.set(*opened);
  };
  gate.entity_step = [](DaemonState& gate_state, const fs::path& folder, const std::string& identity) {
    generate_entities_after_index(folder, gate_state, identity);
  };
  LV_ASSIGN_OR_RETURN(const StartupHold hold,
                      run_pending_migration_step(options.force_migrate, pre_onboarding, state, std::cerr, gate), "");

  // 17-18. Entities, demo data and workers, unless held behind the setup gate.
  std::vector<WorkerHandle> workers;
  if (hold == StartupHold::go_on) {
    generate_entities_after_index(registry_folder, *state, active_identity);
    run_demo_data_step(snapshot, active_identity, *state, std::cerr);
    workers = start_sidecars_and_workers(snapshot, registry_folder, state, WorkersStartOptions{.daemon_port = bound_port});
    print(fmt::format("Started {} background workers\n", workers.size()));
  }

  // 19-20. The idle watcher (the app watcher runs since the port was bound).
  if (options.idle_shutdown) {
    IdleWatchOptions idle;
    // Queued or running GPU work keeps the daemon up, even with nobody listening.
    idle.jobs_in_flight = [state] {
      const auto scheduler = state->gpu_scheduler.get();
      if (!scheduler) return false;
      const auto stats = scheduler->queue_stats();
      return stats.queue_size != 0 || stats.currently_processing.has_value();
    };
    watchers.push_back(spawn_idle_watcher(state, *options.idle_shutdown, bound_port, std::move(idle)));
  }

  // 21-22. The loop, until a stop is requested.
  print("\nWatching for changes (Ctrl+C to stop)...\n");
  DaemonLoopOptions loop;
  if (const char* ms = std::getenv("LV_DAEMON_LOOP_MS"); ms && *ms)
    loop.period = std::chrono::milliseconds(std::atoll(ms));
  run_daemon_loop(*state, bound_port, loop);
  return {};
}

}  // namespace lumvale::daemon
