#include "core/models/config/derived_values.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "core/log.h"
#include "core/text/unicode.h"
#include "platform/known_folders.h"

namespace lumvale::config {
namespace fs = std::filesystem;

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::config::derived_values");
  return l;
}

bool has(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

constexpr std::string_view kDefaultWhisperBaseUrl =
    "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/";

}  // namespace

fs::path notes_folder(const AppConfig& c) {
  if (c.notes_path_override && !c.notes_path_override->empty()) return *c.notes_path_override;
  if (!c.lumvale_path.empty() || c.vault_path.empty()) return fs::path(c.lumvale_path) / "Notes";
  return c.vault_path;
}

fs::path registry_folder(const AppConfig& c) {
  if (c.registry_path_override && !c.registry_path_override->empty()) return *c.registry_path_override;
  if (!c.lumvale_path.empty() || c.vault_path.empty()) return fs::path(c.lumvale_path) / "Registry";
  return fs::path(c.vault_path) / "life-assets";
}

const Identity* active_identity(const AppConfig& c) {
  if (!c.active_identity_id) return nullptr;
  for (const auto& id : c.identities)
    if (id.id == *c.active_identity_id) return &id;
  return nullptr;
}

const Identity* default_identity(const AppConfig& c) {
  for (const auto& id : c.identities) {
    if (!id.is_default) continue;
    if (!id.demo_dataset_root) return &id;
    break;  // only the first marked identity counts
  }
  for (const auto& id : c.identities)
    if (!id.demo_dataset_root) return &id;
  return nullptr;
}

fs::path cloud_source_folder(const CloudSource& s) { return fs::path(s.identity_id) / "cloud" / s.provider; }

fs::path device_source_folder(const DeviceSource& s, const Partition& p) {
  return fs::path(s.identity_id) / "devices" / s.device_name / p.name;
}

namespace {

// The number an id ends in after its last "-", or 0.
std::uint64_t id_suffix(std::string_view id) {
  auto dash = id.rfind('-');
  if (dash == std::string_view::npos || dash + 1 == id.size()) return 0;
  std::uint64_t n = 0;
  for (char ch : id.substr(dash + 1)) {
    if (ch < '0' || ch > '9' || n > UINT64_MAX / 10 - 1) return 0;
    n = n * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  return n;
}

template <class Sources>
std::string next_id(const Sources& sources, std::string_view prefix) {
  std::uint64_t largest = 0;
  for (const auto& s : sources) largest = std::max(largest, id_suffix(s.id));
  // At least the count plus one, as ids were numbered before.
  std::uint64_t n = std::max<std::uint64_t>(largest, sources.size()) + 1;
  return fmt::format("{}-{}", prefix, n);
}

}  // namespace

std::string next_cloud_source_id(const AppConfig& c, std::string_view provider) {
  return next_id(c.cloud_sources, provider);
}

std::string next_device_source_id(const AppConfig& c, std::string_view device_slug) {
  return next_id(c.device_sources, device_slug);
}

bool needs_v3_folder_migration(const AppConfig& c) {
  return !c.vault_path.empty() && c.lumvale_path.empty() && !has(c.completed_migrations, "v3_lumvale_folder");
}

bool needs_v4_identity_source_migration(const AppConfig& c) {
  return !c.known_accounts.empty() && c.identities.empty() &&
         !has(c.completed_migrations, "v4_identity_source_model");
}

AppFeatures effective_features(const AppConfig& c, std::string_view key) {
  AppFeatures f;
  if (c.features) {
    f = *c.features;
  } else if (key == "penroy") {
    f.capture_photos = true;
    f.transcribe_audio = true;
    f.claude_code = true;
  } else if (key == "brassleaf" || key == "corvatch" || key == "tandry" || key == "orbatch" || key == "sundrel") {
    f.transcribe_audio = true;
    f.claude_code = true;
  } else {
    const auto& a = c.selected_assets;
    f.capture_voice_memos = f.transcribe_audio = has(a, "voicememos");
    f.capture_photos = f.capture_videos = f.caption_photos = has(a, "photos");
    f.capture_time_logs = has(a, "timetracking");
    f.capture_breadcrumbs = has(a, "breadcrumbs");
    f.generate_rollups = key != "scribbet";
    f.time_reporting = c.time_rollups_enabled;
    f.claude_code = true;
  }
  if (key == "scribbet") {
    f.capture_photos = f.capture_videos = f.capture_time_logs = false;
    f.caption_photos = f.generate_rollups = f.time_reporting = false;
  }
  return f;
}

AppFeatures build_edition_features(const AppConfig& c) { return effective_features(c, edition_key(kBuildEdition)); }
AppFeatures scribbet_edition_features(const AppConfig& c) { return effective_features(c, "scribbet"); }

std::string dreamer_permission_mode_or_auto(const AppConfig& c) {
  if (c.dreamer_permission_mode && !text::trim_white_space(*c.dreamer_permission_mode).empty())
    return *c.dreamer_permission_mode;
  return "auto";
}

bool is_cloud_model(std::string_view model) {
  std::string name = ascii_lower(text::trim_white_space(model));
  auto colon = name.rfind(':');
  if (colon == std::string::npos) return false;
  std::string_view tag = std::string_view(name).substr(colon + 1);
  while (true) {
    auto dash = tag.find('-');
    if (tag.substr(0, dash) == "cloud") return true;
    if (dash == std::string_view::npos) return false;
    tag.remove_prefix(dash + 1);
  }
}

ClaudeBackend legacy_claude_backend(bool use_local_claude, std::string_view model) {
  if (!use_local_claude) return ClaudeBackend::anthropic;
  return is_cloud_model(model) ? ClaudeBackend::ollama_cloud : ClaudeBackend::ollama_local;
}

bool is_custom_vlm_model(std::string_view model) {
  std::string_view name = model;
  while (name.ends_with(":latest")) name.remove_suffix(7);
  std::string lower = ascii_lower(name);
  return lower != "openbmb/minicpm-v4.5" && lower != "openbmb/minicpm-o4.5";
}

std::optional<fs::path> roaming_app_data_folder() { return platform::roaming_app_data_folder(); }

Result<fs::path> prepare_speech_models_folder(const fs::path& local) {
  const fs::path target = local / "Pelmora" / "models";
  const fs::path earlier = local / "Lumvale" / "models";
  std::error_code ec;
  if (fs::exists(earlier, ec) && !fs::exists(target, ec)) {
    fs::create_directories(target.parent_path(), ec);
    std::error_code rename_ec;
    fs::rename(earlier, target, rename_ec);
    if (!rename_ec) {
      LV_INFO(logger(), "Moved speech model directory {} -> {}", earlier.string(), target.string());
    } else {
      LV_WARN(logger(), "Could not move speech model directory {} -> {}: {} (it will be re-downloaded)",
              earlier.string(), target.string(), rename_ec.message());
    }
  }
  std::error_code create_ec;
  fs::create_directories(target, create_ec);
  if (create_ec) return fail(fmt::format("Failed to create models directory: {}", create_ec.message()));
  return target;
}

Result<fs::path> speech_models_folder() {
  auto local = platform::local_app_data_folder();
  if (!local) return fail("Could not find local data directory");
  return prepare_speech_models_folder(*local);
}

std::string whisper_model_file_name(std::string_view model) { return fmt::format("ggml-{}.bin", model); }

Result<fs::path> whisper_model_path(std::string_view model) {
  LV_ASSIGN_OR_RETURN(fs::path folder, speech_models_folder(), "");
  return folder / whisper_model_file_name(model);
}

std::string whisper_model_download_url(std::string_view model) {
  std::string base(kDefaultWhisperBaseUrl);
  if (const char* env = std::getenv("LV_WHISPER_MODEL_BASE_URL"); env && *env) base = env;
  return base + whisper_model_file_name(model);
}

std::optional<std::uint64_t> expected_whisper_model_size(std::string_view model) {
  if (model == "tiny") return 75'000'000;
  if (model == "base") return 147'000'000;
  if (model == "small") return 488'000'000;
  if (model == "medium") return 1'533'000'000;
  if (model == "large" || model == "large-v2" || model == "large-v3") return 3'100'000'000;
  if (model == "large-v3-turbo") return 1'620'000'000;
  return std::nullopt;
}

Result<bool> is_whisper_model_installed_in(const fs::path& folder, std::string_view model) {
  const fs::path path = folder / whisper_model_file_name(model);
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return false;
  fs::path marker = path;
  marker.replace_extension("bin.downloading");
  if (fs::exists(marker, ec)) {
    LV_INFO(logger(), "Model {} has .downloading marker - still downloading", model);
    return false;
  }
  std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return fail(fmt::format("Failed to get file metadata: {}", ec.message()));
  if (auto expected = expected_whisper_model_size(model)) {
    double min_d = static_cast<double>(*expected) * 0.95;
    std::uint64_t minimum = min_d <= 0 ? 0
                            : min_d >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())
                                ? std::numeric_limits<std::uint64_t>::max()
                                : static_cast<std::uint64_t>(min_d);
    if (size < minimum) {
      LV_WARN(logger(), "Model {} file size {} is less than expected {} (min: {}) - incomplete download?", model,
              size, *expected, minimum);
      return false;
    }
  }
  return true;
}

Result<bool> is_whisper_model_installed(std::string_view model) {
  LV_ASSIGN_OR_RETURN(fs::path folder, speech_models_folder(), "");
  return is_whisper_model_installed_in(folder, model);
}

std::pair<std::uint64_t, std::optional<std::uint64_t>> whisper_model_info(std::string_view model) {
  std::uint64_t on_disk = 0;
  if (auto path = whisper_model_path(model)) {
    std::error_code ec;
    auto size = fs::file_size(*path, ec);
    if (!ec) on_disk = size;
  }
  return {on_disk, expected_whisper_model_size(model)};
}

}  // namespace lumvale::config
