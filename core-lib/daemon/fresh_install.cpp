#include "core-lib/daemon/fresh_install.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ostream>

#include "core-lib/daemon/daemon_state.h"
#include "core-lib/services/config_service.h"
#include "core/text/time_text.h"
#include "core/yaml/scalar.h"
#include "platform/known_folders.h"

namespace lumvale::daemon {
namespace fs = std::filesystem;

namespace {

bool is_vault_marker(const std::string& name) {
  static constexpr std::array<std::string_view, 10> kMarkers{
      "Notes",    "Registry",  ".lumvale", ".scribbet", ".penroy",
      ".tandry",  ".brassleaf", ".orbatch", ".sundrel",  ".corvatch"};
  return std::ranges::find(kMarkers, name) != kMarkers.end();
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace

FreshInstallFolder choose_fresh_install_folder(const fs::path& preferred) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(preferred, ec)) || ec) return {preferred, std::nullopt};
  bool listed = false;
  bool empty = true;
  bool marked = false;
  if (fs::directory_iterator it(preferred, ec); !ec) {
    listed = true;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) {
        listed = false;
        break;
      }
      empty = false;
      if (is_vault_marker(it->path().filename().string())) marked = true;
    }
  }
  if (listed && (empty || marked)) return {preferred, std::nullopt};

  const std::string name = preferred.has_filename() ? preferred.filename().string() : "Vault";
  const fs::path parent = preferred.has_parent_path() ? preferred.parent_path() : fs::path("/");
  fs::path chosen;
  for (int n = 2; n <= 99; ++n) {
    chosen = parent / fmt::format("{} {}", name, n);
    if (n == 99 || !fs::exists(fs::symlink_status(chosen, ec))) break;
  }
  return {chosen, preferred};
}

std::string fresh_install_user_name() {
  if (auto user = env_text("USER")) return *user;
  if (auto logname = env_text("LOGNAME")) return *logname;
  return "user";
}

std::string fresh_install_display_name(std::string_view user) {
  std::string name(user);
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name + " (Personal)";
}

Result<void> run_fresh_install_bootstrap(config::AppConfig& config, std::ostream& console,
                                         const FreshInstallSteps& steps) {
  if (!config.lumvale_path.empty() || !config.vault_path.empty()) return {};
  if (services::stored_active_identity_id()) return {};
  if (std::ranges::find(config.completed_migrations, kFreshInstallMarker) != config.completed_migrations.end())
    return {};

  auto home = platform::profile_folder();
  if (!home || home->empty()) return fail("Could not resolve home directory");

  const fs::path preferred = *home / kFreshInstallFolderName;
  const FreshInstallFolder choice =
      steps.choose_folder ? steps.choose_folder(preferred) : choose_fresh_install_folder(preferred);
  const std::string folder = choice.folder.string();
  if (choice.declined) {
    console << fmt::format(
        "  NOTE:     {} already exists and is not one of our vaults — leaving it untouched and using {} instead\n",
        choice.declined->string(), folder);
    set_declined_vault_folder(choice.declined->string());
  }

  const std::string user = fresh_install_user_name();
  const std::string identity_id = fmt::format("{}-personal", user);
  const std::string display_name = fresh_install_display_name(user);
  console << "Fresh install detected — bootstrapping defaults:\n"
          << fmt::format("  folder:   {}\n", folder) << fmt::format("  identity: {} ({})\n", identity_id, display_name);

  // Changed on a copy, so a failed save leaves the caller's record as it was.
  config::AppConfig next = config;
  const std::string now = text::now_rfc3339();
  next.lumvale_path = folder;
  next.identities.push_back(config::Identity{identity_id, display_name, now, true, std::nullopt});
  next.active_identity_id = identity_id;
  const bool has_icloud = std::ranges::any_of(next.cloud_sources, [&](const config::CloudSource& s) {
    return s.identity_id == identity_id && s.provider == "icloud";
  });
  if (!has_icloud) {
    next.cloud_sources.push_back(config::CloudSource{fmt::format("{}-icloud", identity_id), identity_id, "icloud",
                                                     "iCloud", std::nullopt, {}, {"voice"}, now, now});
  }
  next.selected_assets = {"voicememos"};
  next.completed_migrations.emplace_back(kFreshInstallMarker);
  LV_RETURN_IF_ERROR(services::save_app_config(next), "Failed to persist fresh-install bootstrap");
  config = std::move(next);

  Result<void> prepared = steps.init_vault_folder ? steps.init_vault_folder(choice.folder, false)
                                                  : Result<void>(fail(std::string("vault preparation is ") +
                                                                      "not available in this build"));
  if (!prepared) console << fmt::format("Warning: failed to scaffold data folder: {}\n", prepared.error().display());
  console << "Bootstrap complete.\n\n";
  return {};
}

bool is_pre_onboarding(const config::AppConfig& config, const std::optional<std::string>& stored_identity) {
  return config.lumvale_path.empty() || !stored_identity.has_value();
}

void print_pre_onboarding_lines(std::ostream& console, const config::AppConfig& config,
                                const std::optional<std::string>& stored_identity) {
  const std::string identity =
      stored_identity ? fmt::format("Some({})", yaml::debug_quoted(*stored_identity)) : "None";
  console << fmt::format("Pre-onboarding: lumvale_path={} identity={}\n",
                         yaml::debug_quoted(config.lumvale_path), identity)
          << "Mode: HTTP-only (registry + workers skipped until onboarding finishes)\n";
}

}  // namespace lumvale::daemon
