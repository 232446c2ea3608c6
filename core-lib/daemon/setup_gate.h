// Bringing the background machinery up once the daemon serves HTTP: the sidecars
// and workers start, the late-enable watcher, the demo data step, the kept-films
// refresh, and the setup gate that holds all of it while the first-run setup or a
// data migration is unfinished.
//
// What runs comes from startup_table.h: a worker or sidecar whose subsystem is not in
// this build is reported as such and never counted as started.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core-lib/daemon/daemon_state.h"
#include "core-lib/daemon/startup_table.h"
#include "core-lib/services/v4_migration_preview.h"
#include "core/error.h"
#include "core/models/config/app_config.h"

namespace lumvale::daemon {

inline constexpr std::chrono::milliseconds kSetupGatePoll{3000};
inline constexpr std::chrono::milliseconds kLateEnablePoll{5000};

// The fifteen (name, enabled) pairs in start order for the given switches.
std::vector<std::pair<std::string_view, bool>> daemon_worker_names(const config::AppFeatures& features);

enum class WorkerStartOutcome { started, not_on_this_platform, not_in_this_build };

struct NamedWorkerStart {
  WorkerStartOutcome outcome = WorkerStartOutcome::not_in_this_build;
  std::optional<WorkerHandle> handle;  // set when started
};

// Starts the worker of that name from its row (an unknown name is not in this build).
NamedWorkerStart spawn_named_worker(const WorkerContext& context, std::string_view name);

struct WorkersStartOptions {
  std::uint16_t daemon_port = 0;  // the bound port, handed to the folder keeper
  std::ostream* console = nullptr;  // null: standard error
  std::chrono::milliseconds late_enable_poll = kLateEnablePoll;
};

// Prepares the data folder, the folder keeper, the agent program, the session
// sweeper and the model server sidecar, then starts the enabled workers and the
// resource monitor, publishes their names in `worker_names`, sets `workers_running`,
// emits "daemon-workers-starting" and spawns the late-enable watcher. Runs on the
// calling thread; returns the handles of the workers that really started.
std::vector<WorkerHandle> start_sidecars_and_workers(const config::AppConfig& config,
                                                     const std::filesystem::path& registry_folder,
                                                     const std::shared_ptr<DaemonState>& state,
                                                     const WorkersStartOptions& options);

// Every `poll` until stop is requested: starts workers enabled after the daemon
// started (once per name) and reports, once, those disabled while running (they keep
// running). Workers that are not in this build (`not_in_build`, tried at the start)
// are not tried again. Runs on a detached thread of its own.
void spawn_late_worker_enables_watch(WorkerContext context, std::vector<std::string> started,
                                     std::vector<std::string> not_in_build, std::chrono::milliseconds poll,
                                     std::ostream* console);

// The demo data of the active identity, when it has a demo dataset: seeds the demo
// voice memos and prunes retired demo photos under the read side of `registry`.
void run_demo_data_step(const config::AppConfig& config, std::string_view active_identity, DaemonState& state,
                        std::ostream& console);

// Brings the films' records of kept cuts up to date for the main folder (a detached
// start-up task; failures are only logged).
void refresh_kept_films_on_start();

// --- the setup gate ---
// Whether the first-run setup is complete: a main folder, no pending v4 migration (a
// preview that failed does not hold), and an active identity stored.
bool setup_is_complete(const config::AppConfig& config, const Result<services::V4MigrationPreview>& preview,
                       const std::optional<std::string>& stored_identity);

// Reads the configuration afresh (defaults when it can't be read), computes the v4
// preview and the stored identity; the configuration when the setup is complete.
std::optional<config::AppConfig> check_setup_complete();

// The same check for the gate's repeated use: the v4 preview (a walk of the vault's
// folders) is taken again only when config.json was replaced or after kPreviewRefresh.
class SetupCheck {
 public:
  static constexpr std::chrono::seconds kPreviewRefresh{60};
  std::optional<config::AppConfig> operator()();

 private:
  std::optional<Result<services::V4MigrationPreview>> preview_;
  std::string stamp_;
  std::chrono::steady_clock::time_point taken_at_;
};

struct SetupGateOptions {
  std::chrono::milliseconds poll = kSetupGatePoll;
  std::uint16_t daemon_port = 0;
  std::ostream* console = nullptr;  // null: standard error
  // Empty: check_setup_complete.
  std::function<std::optional<config::AppConfig>()> check_complete;
  // Opens the registry index of the folder, fully builds it (logging "Post-onboarding
  // index build failed: {}" on failure) and stores it in `state.registry`.
  // Empty: the build is not in this build; reported as a failed build.
  std::function<void(DaemonState&, const std::filesystem::path& registry_folder)> build_registry;
  // The entity step with the registry folder and the active identity. Empty: skipped.
  std::function<void(DaemonState&, const std::filesystem::path& registry_folder, const std::string& identity)>
      entity_step;
  // Empty: start_sidecars_and_workers.
  std::function<std::vector<WorkerHandle>(const config::AppConfig&, const std::filesystem::path&,
                                          const std::shared_ptr<DaemonState>&)>
      start_workers;
};

// The gate task: every `poll` checks whether the setup is complete; then builds the
// registry, runs the entity step, starts the sidecars and workers once and ends. Ends
// without doing anything when stop is requested while it waits.
void run_post_onboarding_gate(std::shared_ptr<DaemonState> state, SetupGateOptions options);

// Runs the gate on a detached thread.
void spawn_post_onboarding_gate(std::shared_ptr<DaemonState> state, SetupGateOptions options);

namespace detail {
// "daemon-workers-starting" with {}.
void emit_workers_starting(EventEmitter& emitter);
}  // namespace detail

}  // namespace lumvale::daemon
