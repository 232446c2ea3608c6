// The daemon's folders and the small path helpers its workers share: the home folder,
// the application folders, the per-vault state folder, identity folders, dated note
// paths, helper programs beside the daemon, the photo caches and question notes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "core/models/config/app_config.h"

namespace lumvale::utils {

// --- process-wide values, computed once ---
// LUMVALE_APP_NAME when set and not empty, else the edition's display name.
const std::string& app_display_name();
// LUMVALE_BUNDLE_ID when set and not empty, else this edition's built-in identifier.
const std::string& app_bundle_id();
// This computer's host name without ".local", as a slug ("unknown-mac" when nothing is left).
const std::string& device_name();
std::string device_name_from_host(const std::optional<std::string>& host);

// --- folders ---
std::optional<std::string> home_dir_string();
// Not created: $XDG_CACHE_HOME/<app> and $XDG_STATE_HOME/<app>/Logs.
std::filesystem::path app_cache_dir();
std::filesystem::path logs_folder();
// The per-vault state folder (created): app_cache_dir/vaults/<vault root as one name>;
// without a vault root, keyed on LV_CONFIG_DIR when set, else app_cache_dir itself.
// Missing folders are created 0700, and the folders of ours from app_cache_dir down to
// it lose any group and other rights: the index inside holds transcripts.
std::filesystem::path vault_cache_dir();

// The daemon's private temporary folder, for every temporary file it makes (the FDA
// token, a video's extracted sound, the speech engine's scratch files):
// platform::private_temp_folder_path of the bundle identifier. The path alone, or the
// folder created 0700 when missing and refused when it is not this user's alone.
std::filesystem::path app_temp_folder_path();
Result<std::filesystem::path> app_temp_folder();

// The agent working folder, "agent-cwd" in the per-vault state folder (created when
// missing; a failure to create it still returns the path).
std::filesystem::path agent_cwd_dir();

// --- identity folders (relative to a base folder the caller gives) ---
std::optional<std::string> current_identity_id();
std::optional<std::string> get_current_identity_folder(const config::AppConfig& config, std::string_view device,
                                                       char separator);
std::optional<std::string> current_identity_folder();
std::vector<std::filesystem::path> identity_media_dirs(const std::filesystem::path& base);
std::vector<std::filesystem::path> identity_voice_dirs(const std::filesystem::path& base);

// --- dated note paths: base/.../YYYY/MM/DD/<stem>.md by the UTC date of `date_text` ---
std::filesystem::path dated_voice_file_path(const std::filesystem::path& base, std::string_view date_text,
                                            std::string_view stem);
std::filesystem::path dated_media_path(const std::filesystem::path& base, std::string_view identity_folder,
                                       std::string_view date_text, std::string_view stem);
std::filesystem::path dated_identity_media_path(const std::filesystem::path& base, std::string_view identity_folder,
                                                std::string_view date_text, std::string_view stem);
// Whether the path text holds "/YYYY/MM/DD/" of the UTC date of `unix_seconds`.
bool path_has_date_folders(std::string_view path_text, std::optional<std::int64_t> unix_seconds);

// --- the start-up rename of the vault's earlier edition folder ---
void run_vault_config_folder_migration(const std::filesystem::path& vault);
// The new folder when renamed; none when there was nothing to do (or both are present).
Result<std::optional<std::filesystem::path>> migrate_vault_config_folder(const std::filesystem::path& vault);

// --- helper programs beside the daemon ---
std::optional<std::filesystem::path> find_executable_beside_daemon(std::string_view tool);
std::optional<std::filesystem::path> executable_name_candidates(const std::filesystem::path& folder,
                                                                std::string_view tool);

// --- photo caches ---
struct PhotoKitUuidCache {
  std::string updated_at;
  std::unordered_set<std::string> uuids;
};
std::filesystem::path geocode_cache_path();
std::filesystem::path uuid_cache_path();
Result<PhotoKitUuidCache> load_uuid_cache();
Result<PhotoKitUuidCache> parse_uuid_cache(std::string_view text);
// yes / no / no answer (neither identifier given).
std::optional<bool> uuid_cache_contains(const PhotoKitUuidCache& cache, const std::optional<std::string>& local_id,
                                        const std::optional<std::string>& cloud_id);

// --- question notes ---
bool question_note_in_scope(const std::filesystem::path& note, const std::optional<std::set<std::string>>& names);

// --- markdown notes ---
// Every file with the extension "md" under `folder`, sub-folders included, in listing
// order. A folder that cannot be looked up gives an empty list; an error while reading
// any directory of the walk is the result.
Result<std::vector<std::filesystem::path>> list_markdown_files(const std::filesystem::path& folder);
// The same; kept as its own name for callers on the async side (there is no async
// runtime to step off: it is a plain call).
Result<std::vector<std::filesystem::path>> list_markdown_files_async(const std::filesystem::path& folder);

}  // namespace lumvale::utils
