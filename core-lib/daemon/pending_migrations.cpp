#include "core-lib/daemon/pending_migrations.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <ostream>

#include "core-lib/daemon/fresh_install.h"
#include "core-lib/daemon/startup_table.h"
#include "core-lib/services/config_service.h"
#include "core-lib/utils/paths.h"
#include "core/log.h"
#include "core/models/config/derived_values.h"
#include "core/text/time_text.h"
#include "core/yaml/scalar.h"
#include "platform/known_folders.h"

namespace lumvale::daemon {
namespace fs = std::filesystem;

namespace {

config::AppConfig load_or_default() {
  auto loaded = services::load_app_config();
  return loaded ? std::move(*loaded) : config::default_app_config();
}

std::string_view yes_no(bool value) { return value ? "true" : "false"; }

void print_banner(std::ostream& console, bool v3, const services::V4MigrationPreview& preview) {
  const std::string rule(62, '=');
  console << "\n" << rule << "\n"
          << "  Migrations pending — workers held until user acknowledges.\n"
          << fmt::format("  v3 needed: {}\n", yes_no(v3))
          << fmt::format("  v4 needs migration: {}\n", yes_no(preview.needs_migration));
  if (preview.needs_migration) {
    const std::string recommended =
        preview.recommended_primary_idx < preview.old_folders.size()
            ? fmt::format("Some({})",
                          yaml::debug_quoted(preview.old_folders[preview.recommended_primary_idx].name))
            : std::string("None");
    console << fmt::format("    old folders: {}\n", preview.old_folders.size())
            << fmt::format("    legacy dirs: {}\n", preview.legacy_dirs.size())
            << fmt::format("    recommended primary: {}\n", recommended);
  }
  console << "  Launch the app to run the wizard, or re-invoke with --force-migrate.\n" << rule << "\n\n";
}

fs::path default_stale_index() {
  auto local = platform::local_app_data_folder();
  if (!local) return {};
  return *local / utils::app_display_name() / "registry_index.sqlite";
}

void remove_stale_index(const fs::path& index) {
  if (index.empty()) return;
  std::error_code ec;
  if (!fs::exists(index, ec)) return;
  if (fs::remove(index, ec) && !ec) {
    static spdlog::logger& l = log::get("lumvale::services::migrations::v4_run");
    LV_INFO(l, "V4 migration: deleted stale registry index");
  }
}

Result<void> failed_v4(std::ostream& console, Error error) {
  console << fmt::format("  v4: FAILED — {}\n", error.display());
  return fail(std::move(error));
}

Result<void> run_forced_v4(const services::V4MigrationPreview& preview, DaemonState& state, std::ostream& console,
                           const PendingMigrationSteps& steps) {
  const ForcedV4Choice choice = forced_v4_choice(preview);
  console << fmt::format("  v4: mapping primary folder '{}' to identity '{}'\n", choice.primary_folder,
                         choice.identity_id);

  std::function<Result<std::string>(const config::AppConfig&, std::string_view, EventEmitter&)> run = steps.run_v4;
  if (!run && data_migration_rows().run_v4_migration) run = data_migration_rows().run_v4_migration;
  // Checked before anything is written: a migration this build can't run must not
  // half-happen (an identity added, a source added) nor be reported as done.
  if (!run) return failed_v4(console, Error(fmt::format("the v4 migration is {}", kNotInThisBuild)));

  auto loaded = services::load_app_config();
  if (!loaded) return failed_v4(console, std::move(loaded.error()));
  config::AppConfig config = std::move(*loaded);
  add_forced_v4_identity(config, choice, text::now_rfc3339());
  if (auto saved = services::save_app_config(config); !saved) return failed_v4(console, std::move(saved.error()));

  detail::emit_v4_preparing(*state.emitter);
  Result<std::string> outcome = fail("the v4 migration ended abnormally");
  try {
    outcome = run(config, choice.primary_folder, *state.emitter);
  } catch (const std::exception& e) {
    outcome = fail(e.what());
  }
  remove_stale_index(steps.stale_index.empty() ? default_stale_index() : steps.stale_index);
  if (!outcome) {
    const std::string text = outcome.error().display();
    detail::emit_v4_failed(*state.emitter, fmt::format("Migration failed: {}", text));
    return failed_v4(console, std::move(outcome.error()));
  }
  detail::emit_v4_completed(*state.emitter, *outcome);
  console << fmt::format("  v4: {}\n", *outcome);
  return {};
}

}  // namespace

ForcedV4Choice forced_v4_choice(const services::V4MigrationPreview& preview) {
  ForcedV4Choice choice;
  choice.primary_folder = preview.recommended_primary_idx < preview.old_folders.size()
                              ? preview.old_folders[preview.recommended_primary_idx].name
                              : preview.identity_id;
  choice.identity_id = preview.identity_id.empty() ? "personal" : preview.identity_id;
  choice.display_name = preview.identity_display_name.empty() ? "Personal" : preview.identity_display_name;
  return choice;
}

services::V4MigrationPreview empty_v4_preview(const config::AppConfig& config) {
  services::V4MigrationPreview preview;
  preview.identity_exists = !config.identities.empty();
  return preview;
}

void add_forced_v4_identity(config::AppConfig& config, const ForcedV4Choice& choice, const std::string& now) {
  const std::string& id = choice.identity_id;
  if (std::ranges::none_of(config.identities, [&](const config::Identity& i) { return i.id == id; }))
    config.identities.push_back(config::Identity{id, choice.display_name, now, true, std::nullopt});
  if (std::ranges::any_of(config.cloud_sources, [&](const config::CloudSource& s) {
        return s.identity_id == id && s.provider == "icloud";
      }))
    return;
  std::optional<std::string> token = config.current_account_token;
  if (!token && !config.known_accounts.empty() && !config.known_accounts.front().token.empty())
    token = config.known_accounts.front().token;
  std::vector<std::string> known;
  for (const config::AccountInfo& account : config.known_accounts)
    if (!account.token.empty() && account.token != token) known.push_back(account.token);
  config.cloud_sources.push_back(
      config::CloudSource{"icloud", id, "icloud", "iCloud", token, std::move(known), {"photos", "voice"}, now, now});
}

Result<StartupHold> decide_startup_hold(bool force_migrate, bool pre_onboarding, DaemonState& state,
                                        std::ostream& console, const PendingMigrationSteps& steps) {
  auto preview_now = [&]() { return steps.preview ? steps.preview() : services::build_v4_migration_preview(); };

  const config::AppConfig config = load_or_default();
  const bool v3 = config::needs_v3_folder_migration(config);
  services::V4MigrationPreview preview;
  if (auto computed = preview_now()) {
    preview = std::move(*computed);
  } else {
    LV_WARN(cli_log(), "v4 preview failed: {}", computed.error().display());
    preview = empty_v4_preview(config);
  }

  if (v3 || preview.needs_migration) {
    if (force_migrate) {
      console << "--force-migrate: running pending migrations with defaults\n";
      if (preview.needs_migration) LV_RETURN_IF_ERROR(run_forced_v4(preview, state, console, steps), "");
    } else {
      print_banner(console, v3, preview);
    }
  }

  bool hold = false;
  const config::AppConfig after = load_or_default();
  if (config::needs_v3_folder_migration(after)) {
    hold = true;
  } else if (auto again = preview_now(); again && again->needs_migration) {
    hold = true;
  } else if (pre_onboarding) {
    hold = true;
  }
  if (!hold) return StartupHold::go_on;
  console << "Migrations still pending — holding entity generation + workers.\n"
          << "HTTP API + photo server remain live so the app can drive the wizard.\n";
  return StartupHold::hold;
}

Result<StartupHold> run_pending_migration_step(bool force_migrate, bool pre_onboarding,
                                               const std::shared_ptr<DaemonState>& state, std::ostream& console,
                                               SetupGateOptions gate) {
  LV_ASSIGN_OR_RETURN(StartupHold decision, decide_startup_hold(force_migrate, pre_onboarding, *state, console), "");
  if (decision == StartupHold::hold) {
    if (!gate.console) gate.console = &console;
    spawn_post_onboarding_gate(state, std::move(gate));
  }
  return decision;
}

}  // namespace lumvale::daemon
