// The start-up decision between holding the workers behind the setup gate and going
// on: data migrations that must not run unattended (the v3 main-folder move, the v4
// identity-and-source layout) hold them, and so does an unfinished onboarding;
// `--force-migrate` runs the v4 migration with default choices instead.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "core-lib/daemon/daemon_state.h"
#include "core-lib/daemon/setup_gate.h"
#include "core-lib/services/v4_migration_preview.h"
#include "core/error.h"
#include "core/models/config/app_config.h"

namespace lumvale::daemon {

inline constexpr std::string_view kV4MigrationId = "v4";

enum class StartupHold { hold, go_on };

// The defaults `--force-migrate` uses for the v4 migration.
struct ForcedV4Choice {
  std::string primary_folder;
  std::string identity_id;
  std::string display_name;
  bool operator==(const ForcedV4Choice&) const = default;
};
ForcedV4Choice forced_v4_choice(const services::V4MigrationPreview& preview);

// The preview used when the real one cannot be computed.
services::V4MigrationPreview empty_v4_preview(const config::AppConfig& config);

// Adds the identity and its iCloud source for a forced v4 run when missing.
void add_forced_v4_identity(config::AppConfig& config, const ForcedV4Choice& choice, const std::string& now);

struct PendingMigrationSteps {
  // Empty: services::build_v4_migration_preview.
  std::function<Result<services::V4MigrationPreview>()> preview;
  // The v4 run (configuration as saved, primary folder, bus). Empty: the row of
  // startup_table.h; when that is empty too, a forced run fails as not in this build.
  std::function<Result<std::string>(const config::AppConfig&, std::string_view, EventEmitter&)> run_v4;
  // The app-level index a forced run leaves stale. Empty: "registry_index.sqlite" in
  // the app's folder under the local application-data folder.
  std::filesystem::path stale_index;
};

// Checks what is pending, prints the banner or runs the forced v4 migration, and
// decides. On `hold` it prints the two hold lines; the caller then spawns the gate.
// Error: the forced v4 run failed (or is not in this build), or its configuration
// could not be loaded or saved; `run_daemon` ends with it.
Result<StartupHold> decide_startup_hold(bool force_migrate, bool pre_onboarding, DaemonState& state,
                                        std::ostream& console, const PendingMigrationSteps& steps = {});

// decide_startup_hold, then on `hold` spawns the setup gate with `gate` (its console
// is set to `console` when empty).
Result<StartupHold> run_pending_migration_step(bool force_migrate, bool pre_onboarding,
                                               const std::shared_ptr<DaemonState>& state, std::ostream& console,
                                               SetupGateOptions gate = {});

namespace detail {
// The "migration-progress" payloads of the forced v4 run.
void emit_v4_preparing(EventEmitter& emitter);
void emit_v4_completed(EventEmitter& emitter, std::string_view summary);
void emit_v4_failed(EventEmitter& emitter, std::string_view error);
}  // namespace detail

}  // namespace lumvale::daemon
