#include "core-lib/integrations/whisper_models.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/log.h"
#include "core/models/config/derived_values.h"

namespace lumvale::integrations {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kLogStep = 10'485'760;   // 10 MiB
constexpr std::uint64_t kEventStep = 2'097'152;  // 2 MiB
constexpr double kMegabyte = 1'048'576.0;

spdlog::logger& logger() {
  static spdlog::logger& instance = log::get("lumvale::integrations::whisper");
  return instance;
}

// Digests pinned in the build. Empty on purpose: a digest goes here only when it is known
// for certain (taken from the model host's published checksums), never guessed; until
// then the table is filled from LV_WHISPER_MODEL_SHA256.
const std::map<std::string, std::string, std::less<>>& builtin_sha256_table() {
  static const std::map<std::string, std::string, std::less<>> table;
  return table;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

Result<void> parse_model_sha256_table(std::string_view text,
                                      std::map<std::string, std::string, std::less<>>& table) {
  std::map<std::string, std::string, std::less<>> parsed;
  while (!text.empty()) {
    auto sep = text.find_first_of(",;");
    std::string_view entry = trim(text.substr(0, sep));
    text = sep == std::string_view::npos ? std::string_view{} : text.substr(sep + 1);
    if (entry.empty()) continue;
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) return fail(fmt::format("'{}' is not <model>=<sha256>", entry));
    std::string_view name = trim(entry.substr(0, eq));
    std::string_view hex = trim(entry.substr(eq + 1));
    if (name.empty()) return fail(fmt::format("'{}' has no model name", entry));
    auto digest = utils::parse_sha256_hex(hex);
    if (!digest) return fail(std::move(digest.error()).add_context(fmt::format("'{}'", entry)));
    parsed[std::string(name)] = utils::sha256_hex(*digest);
  }
  for (auto& [name, hex] : parsed) table[name] = std::move(hex);
  return {};
}

SpeechModelSettings default_speech_model_settings() {
  SpeechModelSettings s;
  s.sha256_by_model = builtin_sha256_table();
  if (const char* env = std::getenv(std::string(kModelSha256Variable).c_str()); env && *env) {
    if (auto r = parse_model_sha256_table(env, s.sha256_by_model); !r) {
      LV_WARN(logger(), "Ignoring {}: {}", kModelSha256Variable, r.error().display());
    }
  }
  return s;
}

std::string model_download_url(const SpeechModelSettings& settings, std::string_view model) {
  if (settings.base_url.empty()) return config::whisper_model_download_url(model);
  return settings.base_url + config::whisper_model_file_name(model);
}

Result<fs::path> model_file_path(const SpeechModelSettings& settings, std::string_view model) {
  if (settings.models_folder) return *settings.models_folder / config::whisper_model_file_name(model);
  return config::whisper_model_path(model);
}

Result<bool> is_model_installed(const SpeechModelSettings& settings, std::string_view model) {
  if (settings.models_folder) return config::is_whisper_model_installed_in(*settings.models_folder, model);
  return config::is_whisper_model_installed(model);
}

std::mutex& model_download_lock() {
  static std::mutex* lock = new std::mutex;  // never destroyed: threads may still wait at exit
  return *lock;
}

void emit_model_download_progress(ModelDownloadProgress& reporter, std::uint64_t completed,
                                  std::uint64_t total, const ModelEventSink& events,
                                  std::optional<std::string_view> status) {
  if (reporter.min_step_bytes != 0 && (total == 0 || completed < total)) {
    const std::uint64_t grown = completed > reporter.last_reported ? completed - reporter.last_reported : 0;
    if (grown < reporter.min_step_bytes) return;
  }
  reporter.last_reported = completed;
  if (!events) return;
  nlohmann::json payload = {
      {"kind", reporter.kind},
      {"model", reporter.model},
      {"completed", completed},
      {"total", total},
      {"percentage", total == 0 ? 0.0 : static_cast<double>(completed) / static_cast<double>(total) * 100.0},
  };
  if (status) payload["status"] = std::string(*status);
  events("model-download-progress", payload);
}

void emit_model_download_complete(const ModelDownloadProgress& reporter, const ModelEventSink& events) {
  if (!events) return;
  nlohmann::json payload = {
      {"kind", reporter.kind},
      {"model", reporter.model},
      {"status", "complete"},
      {"percentage", 100.0},
  };
  events("model-download-progress", payload);
}

Result<fs::path> download_model_under_lock(std::string_view model, const ModelEventSink& events) {
  return download_model_under_lock(default_speech_model_settings(), model, events);
}

Result<fs::path> download_model_under_lock(const SpeechModelSettings& settings, std::string_view model,
                                           const ModelEventSink& events) {
  if (auto installed = is_model_installed(settings, model); installed && *installed) {
    return model_file_path(settings, model);
  }

  // Refused before any wait or request: a file we could not verify is never fetched,
  // and a model host that is not https could hand us anything.
  auto pinned = settings.sha256_by_model.find(model);
  if (pinned == settings.sha256_by_model.end()) {
    return fail(fmt::format(
        "Failed to download model {}: no SHA-256 is pinned for it, so the file could not be verified. Add "
        "\"{}=<sha256 of {}>\" to the model digest table ({})",
        model, model, config::whisper_model_file_name(model), kModelSha256Variable));
  }
  auto digest = utils::parse_sha256_hex(pinned->second);
  if (!digest) {
    return fail(
        std::move(digest.error())
            .add_context(fmt::format("Failed to download model {}: the pinned SHA-256 in {} is malformed",
                                     model, kModelSha256Variable)));
  }
  const std::string url = model_download_url(settings, model);
  if (auto ok = utils::check_download_url(url); !ok) {
    return fail(std::move(ok.error()).add_context(fmt::format("Failed to download model {}", model)));
  }

  std::unique_lock<std::mutex> guard;
  try {
    guard = std::unique_lock(model_download_lock());
  } catch (const std::system_error& e) {
    return fail(fmt::format("Failed to acquire download lock: {}", e.what()));
  }
  LV_INFO(logger(), "Download lock acquired, checking if model still needs downloading...");

  if (auto installed = is_model_installed(settings, model); installed && *installed) {
    LV_INFO(logger(), "Model was downloaded by another task, using existing model");
    return model_file_path(settings, model);
  }

  fs::path folder;
  if (settings.models_folder) {
    folder = *settings.models_folder;
  } else {
    auto f = config::speech_models_folder();
    if (!f) return fail(fmt::format("Failed to get models folder: {}", f.error().display()));
    folder = std::move(*f);
  }
  const fs::path destination = folder / config::whisper_model_file_name(model);
  LV_INFO(logger(), "Downloading model {} from: {}", model, url);

  ModelDownloadProgress reporter{std::string(model), "whisper", kEventStep, 0};
  const std::string model_name(model);
  auto progress = [&reporter, &events, &model_name](std::uint64_t downloaded, std::uint64_t total) {
    if (downloaded % kLogStep == 0 || downloaded == total) {
      const double pct =
          total == 0 ? 0.0 : static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
      LV_INFO(logger(), "Download progress (Whisper: {}): {:.1f}% ({:.1f}MB/{:.1f}MB)", model_name, pct,
              static_cast<double>(downloaded) / kMegabyte, static_cast<double>(total) / kMegabyte);
    }
    emit_model_download_progress(reporter, downloaded, total, events);
  };

  utils::DownloadCheck check;
  check.sha256 = *digest;
  if (auto r = utils::download_resumable(settings.download, url, destination, progress, check); !r) {
    return fail(std::move(r.error()).add_context(fmt::format("Failed to download model {}", model)));
  }
  emit_model_download_complete(reporter, events);
  LV_INFO(logger(), "Successfully downloaded model to: {}", destination.string());
  return destination;
}

}  // namespace lumvale::integrations
