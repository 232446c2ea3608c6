// The first start on a machine where nothing is set up: a main folder in the home
// folder, a personal identity, an iCloud voice source and the record that this was
// done, so the app can talk to the daemon at once. And the pre-onboarding mode: while
// no main folder or no active identity exists, the daemon serves HTTP only.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/models/config/app_config.h"

namespace lumvale::daemon {

inline constexpr std::string_view kFreshInstallMarker = "fresh_install_bootstrap";
inline constexpr std::string_view kFreshInstallFolderName = "Scribbet";

// Where a new vault goes. `folder` is the preferred folder when it does not exist, is
// empty or already is a vault (it holds "Notes", "Registry" or an edition folder);
// otherwise the first free sibling "<name> 2" … "<name> 99", and `declined` is the
// preferred folder, which is left untouched.
struct FreshInstallFolder {
  std::filesystem::path folder;
  std::optional<std::filesystem::path> declined;
};
FreshInstallFolder choose_fresh_install_folder(const std::filesystem::path& preferred);

// USER, else LOGNAME, else "user".
std::string fresh_install_user_name();
// "<user> (Personal)" with an ASCII lower-case first letter made upper-case.
std::string fresh_install_display_name(std::string_view user);

struct FreshInstallSteps {
  // Empty: choose_fresh_install_folder.
  std::function<FreshInstallFolder(const std::filesystem::path&)> choose_folder;
  // Prepares the chosen folder as a vault (mobile sync off). Empty: not in this build,
  // reported like a failed preparation.
  std::function<Result<void>(const std::filesystem::path&, bool mobile_sync)> init_vault_folder;
};

// Bootstraps `config` (changed in memory and saved) when both `lumvale_path` and
// `vault_path` are empty, no active identity is stored and the marker is not recorded;
// otherwise does nothing. Errors: "Could not resolve home directory", "Failed to
// persist fresh-install bootstrap" (then nothing was written and `config` is as it was).
Result<void> run_fresh_install_bootstrap(config::AppConfig& config, std::ostream& console,
                                         const FreshInstallSteps& steps = {});

// True when the main folder is empty or no active identity is stored.
bool is_pre_onboarding(const config::AppConfig& config, const std::optional<std::string>& stored_identity);

// The two pre-onboarding header lines.
void print_pre_onboarding_lines(std::ostream& console, const config::AppConfig& config,
                                const std::optional<std::string>& stored_identity);

}  // namespace lumvale::daemon
