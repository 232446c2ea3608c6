// The daemon's one way to find, load and save config.json. Loads are served from a
// process-wide cache for as long as the file is unchanged; outdated settings are
// brought up to date and written back once; saves replace the file whole.
//
// Where the file lives: the folder named by LV_CONFIG_DIR (a vault's edition folder),
// else the edition's folder in the roaming settings folder ($XDG_CONFIG_HOME/Scribbet),
// with one fall-back to the app's default vault in the profile folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/models/config/app_config.h"

namespace lumvale::services {

// The path of config.json; may create the configuration folder. Resolved afresh on
// every call.
Result<std::filesystem::path> config_file_path();

// The current record: a copy of its own for every caller. A missing file gives a new
// record (its main folder taken from LV_CONFIG_DIR when that names a vault's edition
// folder); a file that cannot be read or parsed is an error.
Result<config::AppConfig> load_app_config();

// The current record, shared and immutable: the same object for every caller for as
// long as the file stays unchanged (a new one after a change, a save or
// clear_config_cache()). Same sources and errors as load_app_config(), without the copy;
// for callers that only read. A held snapshot never changes: it is the record as it was
// when handed out.
Result<std::shared_ptr<const config::AppConfig>> load_app_config_snapshot();

// The active identity id as config.json holds it now; none when it has none or the
// file cannot be loaded.
std::optional<std::string> stored_active_identity_id();

// Writes the whole record and keeps the cache in step. Saves are serialised.
Result<void> save_app_config(const config::AppConfig& config);

// Writes the whole record to config.json (atomically) without touching the cache.
Result<void> write_config_file(const config::AppConfig& config);

// Empties the cache: the next load reads the file.
void clear_config_cache();

// True when the path's last component is exactly one of the eight edition folder names.
bool is_edition_folder_name(const std::filesystem::path& path);

// Whether the agent program `name` is wanted under the configured agent harness
// ("codex" only with the codex harness; "claude" unless it is codex; anything else yes).
bool agent_cli_wanted(std::string_view name);

// The machine's total physical memory in whole GiB.
std::uint32_t total_ram_gib();

}  // namespace lumvale::services
