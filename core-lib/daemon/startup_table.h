// The one list of what the daemon's start-up runs beside its core: the start-up
// corrections, the background start-up tasks, the sidecars, the workers and the
// data migrations that `--force-migrate` may run. Each row names its step and holds
// the function that runs it; a row whose function is empty is a step whose subsystem
// is not part of this build yet. Such a step is never run, never listed among the
// started workers and never recorded in `completed_migrations`: the start-up says it
// is not available instead of pretending it ran.
//
// Adding a subsystem means filling its row here (startup_table.cpp), nothing else.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core-lib/daemon/daemon_state.h"
#include "core/error.h"
#include "core/models/config/app_config.h"

namespace spdlog {
class logger;
}

namespace lumvale::daemon {

// The start-up's log ("lumvale::cli"), fetched once, for the steps listed here and
// the code that runs them.
spdlog::logger& cli_log();

// The text the start-up shows for a step whose subsystem is not in this build.
inline constexpr std::string_view kNotInThisBuild = "not available in this build";

// --- one run at a time per migration ---
// Start-up, routes and the setup gate may all ask for the same migration; two runs
// of one migration must never overlap (both would read the notes or the
// configuration, change them and write them back over each other). The lock is
// process-wide and keyed by the migration id; a run takes it for its whole length and
// checks `completed_migrations` again once it holds it.
std::unique_lock<std::mutex> lock_migration_run(std::string_view migration_id);

// --- start-up corrections (after the registry step) ---
struct CorrectionInputs {
  std::filesystem::path registry_folder;
  std::uint16_t bound_port = 0;
  std::ostream* console = nullptr;  // where console lines go (standard error in the daemon)
};

struct CorrectionRow {
  std::string_view name;
  Result<void> (*run)(const CorrectionInputs&) = nullptr;  // empty: not built yet
  std::string_view failure_log;                            // warning, "{}" is the error
  std::string_view failure_console;                        // empty: nothing printed
};

// In the order they run.
std::span<const CorrectionRow> startup_correction_rows();

// --- background start-up tasks (spawned, never awaited) ---
struct BackgroundTaskRow {
  std::string_view name;
  void (*run)() = nullptr;  // empty: not built yet
};

// In spawn order. Each runs on a detached thread of its own and reports its own failures.
std::span<const BackgroundTaskRow> background_startup_task_rows();

// --- workers ---
// A started worker. The worker's thread runs detached for the life of the process;
// dropping the handle neither stops nor waits for it.
struct WorkerHandle {
  std::string name;
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
};

// What every worker start takes its inputs from. The shared values (emitter, registry
// slot, preemption signal and flags) are those of `state`.
struct WorkerContext {
  std::filesystem::path registry_folder;
  std::filesystem::path notes_folder;
  std::filesystem::path main_folder;  // may be empty
  std::string agent_cli;              // empty: no coding-agent program found
  std::shared_ptr<DaemonState> state;
};

enum class WorkerPlatform { available, not_on_this_platform };

struct WorkerRow {
  std::string_view name;
  bool (*enabled)(const config::AppFeatures&) = nullptr;
  std::optional<WorkerHandle> (*start)(const WorkerContext&) = nullptr;  // empty: not built yet
  WorkerPlatform platform = WorkerPlatform::available;
};

// The fifteen workers in their start order.
std::span<const WorkerRow> worker_rows();
// The resource monitor, started after the list whatever the switches say.
const WorkerRow& resource_monitor_row();

// --- sidecars and the steps around the workers start ---
struct SidecarRows {
  // Keeps the shared folder jobs of this machine to one daemon.
  void (*start_folder_keeper)(const std::filesystem::path& main_folder, std::uint16_t port) = nullptr;
  // Lays out the data folder (main folder, switches, life domains, whether Notes exists).
  Result<void> (*scaffold_data_folder)(const std::filesystem::path&, const config::AppFeatures&,
                                       const std::vector<config::LifeDomain>&, bool) = nullptr;
  // The coding-agent program of the configured harness; none when not found.
  std::optional<std::filesystem::path> (*find_agent_cli)(const config::AppConfig&) = nullptr;
  // Starts the agent-session sweeper on a thread of its own.
  void (*start_session_sweeper)() = nullptr;
  // Starts the local model server sidecar and stores it in the state; the result is the
  // program path, or the start error.
  Result<std::filesystem::path> (*start_model_server)(DaemonState&) = nullptr;
  // Refreshes the films' records of kept cuts for the main folder.
  Result<void> (*record_kept_film_cuts)(const std::filesystem::path& main_folder) = nullptr;
};
const SidecarRows& sidecar_rows();

// --- steps of the "go on" branch before the workers ---
struct DemoDataRows {
  // Seeds the demo voice memos of an identity into the open index (none when it is
  // not open); returns how many were seeded. Called with the registry slot's read side held.
  Result<std::uint64_t> (*seed_demo_voice_memos)(const std::filesystem::path& demo_root, const config::Identity&,
                                                 services::RegistryIndex* index) = nullptr;
  // Removes the demo photos the manifest no longer lists; returns how many.
  Result<std::uint64_t> (*prune_retired_demo_photos)(const std::filesystem::path& demo_root,
                                                     std::string_view identity_id,
                                                     services::RegistryIndex& index) = nullptr;
};
const DemoDataRows& demo_data_rows();

// --- data migrations that can hold the workers ---
struct DataMigrationRows {
  // The v4 identity-and-source layout migration: takes the configuration as just
  // saved, the primary folder and the bus; returns its summary text. It takes
  // lock_migration_run("v4") itself (routes call it too), like every migration run.
  Result<std::string> (*run_v4_migration)(const config::AppConfig&, std::string_view primary_folder,
                                          EventEmitter&) = nullptr;
};
const DataMigrationRows& data_migration_rows();

}  // namespace lumvale::daemon
