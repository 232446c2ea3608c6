// Speech model files: fetching a missing model into the speech models folder, one
// download at a time in the whole process, with "model-download-progress" events.
//
// A model file is trusted only when it matches a pinned SHA-256: the table of digests is
// a setting beside the table of expected sizes. A model whose digest is not pinned is
// refused (nothing is downloaded) with an error naming the setting to fill, and a file
// whose digest differs is deleted. The model host is a setting too and must be https
// (plain http only on loopback, which tests use).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core-lib/utils/downloader.h"
#include "core/error.h"

namespace lumvale::integrations {

// Where app events go: (event name, payload). The daemon passes its event hub; an
// empty sink drops the events.
using ModelEventSink = std::function<void(std::string_view name, const nlohmann::json& payload)>;

// The environment settings read by default_speech_model_settings().
inline constexpr std::string_view kModelBaseUrlVariable = "LV_WHISPER_MODEL_BASE_URL";
// "<model>=<64 hex digits>" entries separated by ',' or ';' (white space ignored), e.g.
// "large-v3-turbo=…,base=…"; they add to or replace the built-in table.
inline constexpr std::string_view kModelSha256Variable = "LV_WHISPER_MODEL_SHA256";

struct SpeechModelSettings {
  // Base address that "ggml-<model>.bin" is appended to; empty: the configured default
  // (config::whisper_model_download_url, which honours LV_WHISPER_MODEL_BASE_URL).
  std::string base_url;
  // Pinned digests by model name (lower- or upper-case hex). A model missing here is
  // never downloaded.
  std::map<std::string, std::string, std::less<>> sha256_by_model;
  // Where model files live; unset: config::speech_models_folder().
  std::optional<std::filesystem::path> models_folder;
  utils::DownloadSettings download = utils::DownloadSettings::defaults();
};

// The built-in table (no digest is pinned in the build itself: digests are only trusted
// when they are known for certain) overlaid with LV_WHISPER_MODEL_SHA256, the default
// host, and the default download settings. An entry of the variable that does not parse
// is skipped with a warning.
SpeechModelSettings default_speech_model_settings();

// Parses the LV_WHISPER_MODEL_SHA256 form into `table` (entries added or replaced).
// Fails on the first malformed entry, naming it; the table is then unchanged.
Result<void> parse_model_sha256_table(std::string_view text,
                                      std::map<std::string, std::string, std::less<>>& table);

// The address of a model's file under these settings.
std::string model_download_url(const SpeechModelSettings& settings, std::string_view model);
// The model file's path under these settings.
Result<std::filesystem::path> model_file_path(const SpeechModelSettings& settings, std::string_view model);
// The installed check (marker, expected size) in the settings' folder.
Result<bool> is_model_installed(const SpeechModelSettings& settings, std::string_view model);

// The process-wide lock that lets one speech model download run at a time. Held only
// around the download itself; never while the installed check runs.
std::mutex& model_download_lock();

// Makes sure the model's file is on disk and gives its path: an installed model at once
// (no lock, no request); otherwise under model_download_lock, checking again first (a
// task that waited finds the file another fetched). Publishes "model-download-progress"
// events of kind "whisper" to `events` while downloading and a completion event at the end.
Result<std::filesystem::path> download_model_under_lock(std::string_view model,
                                                        const ModelEventSink& events = {});
Result<std::filesystem::path> download_model_under_lock(const SpeechModelSettings& settings,
                                                        std::string_view model,
                                                        const ModelEventSink& events = {});

// The reporter behind "model-download-progress": one per download, owned by the
// downloading task.
struct ModelDownloadProgress {
  std::string model;
  std::string kind;                  // "whisper" for speech models
  std::uint64_t min_step_bytes = 0;  // 0 reports every call
  std::uint64_t last_reported = 0;
};

// Raises a progress event {kind, model, completed, total, percentage[, status]} unless
// less than min_step_bytes has passed since the last one and the total is not reached.
void emit_model_download_progress(ModelDownloadProgress& reporter, std::uint64_t completed,
                                  std::uint64_t total, const ModelEventSink& events,
                                  std::optional<std::string_view> status = std::nullopt);
// Raises the completion event {kind, model, status: "complete", percentage: 100.0}.
void emit_model_download_complete(const ModelDownloadProgress& reporter, const ModelEventSink& events);

}  // namespace lumvale::integrations
