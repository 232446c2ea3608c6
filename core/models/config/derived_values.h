// Values the system derives from a loaded configuration instead of storing them:
// folders, identities, effective feature switches, migration tests, model-name
// helpers and the speech-model files. Free functions over a borrowed record; only
// the speech-model folder operations touch the disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/edition.h"
#include "core/error.h"
#include "core/models/config/app_config.h"

namespace lumvale::config {

std::filesystem::path notes_folder(const AppConfig& config);
std::filesystem::path registry_folder(const AppConfig& config);
const Identity* active_identity(const AppConfig& config);
const Identity* default_identity(const AppConfig& config);
// Relative folders of sources; the caller places them under the product data folder.
std::filesystem::path cloud_source_folder(const CloudSource& source);
std::filesystem::path device_source_folder(const DeviceSource& source, const Partition& partition);

// The id of a new cloud or device source: "<prefix>-<n>", n one more than the largest
// number any source of that kind already ends in, so an id never repeats after a
// removal (removing by id would otherwise remove two sources).
std::string next_cloud_source_id(const AppConfig& config, std::string_view provider);
std::string next_device_source_id(const AppConfig& config, std::string_view device_slug);

bool needs_v3_folder_migration(const AppConfig& config);
bool needs_v4_identity_source_migration(const AppConfig& config);

AppFeatures effective_features(const AppConfig& config, std::string_view edition_key);
// The switches of the edition this program is built for.
AppFeatures build_edition_features(const AppConfig& config);
// The same for the scribbet edition, whatever the build.
AppFeatures scribbet_edition_features(const AppConfig& config);

// dreamer_permission_mode as stored when set and not blank, else "auto".
std::string dreamer_permission_mode_or_auto(const AppConfig& config);

bool is_cloud_model(std::string_view model);
ClaudeBackend legacy_claude_backend(bool use_local_claude, std::string_view claude_ollama_model);
bool is_custom_vlm_model(std::string_view model);

// --- speech model files ---
std::optional<std::filesystem::path> roaming_app_data_folder();
Result<std::filesystem::path> speech_models_folder();
// Moves an earlier build's model folder into place once, then makes sure it exists.
Result<std::filesystem::path> prepare_speech_models_folder(const std::filesystem::path& local_app_data);
std::string whisper_model_file_name(std::string_view model);
Result<std::filesystem::path> whisper_model_path(std::string_view model);
// The download base address is a setting: LV_WHISPER_MODEL_BASE_URL overrides the default.
std::string whisper_model_download_url(std::string_view model);
std::optional<std::uint64_t> expected_whisper_model_size(std::string_view model);
Result<bool> is_whisper_model_installed(std::string_view model);
// (size on disk or 0, expected size)
std::pair<std::uint64_t, std::optional<std::uint64_t>> whisper_model_info(std::string_view model);

// The check itself, over an explicit models folder (tests and callers that have one).
Result<bool> is_whisper_model_installed_in(const std::filesystem::path& models_folder, std::string_view model);

}  // namespace lumvale::config
