#include "core-lib/daemon/startup_corrections.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <ostream>
#include <string>
#include <thread>

#include "core-lib/services/config_service.h"
#include "core-lib/services/note_link_rewrite.h"
#include "core/log.h"

namespace lumvale::daemon {
namespace fs = std::filesystem;

namespace {

bool has_migration(const config::AppConfig& config, std::string_view id) {
  return std::ranges::find(config.completed_migrations, id) != config.completed_migrations.end();
}

}  // namespace

Result<void> migrate_photo_url_v1(const fs::path& registry_folder, std::string_view migration_id, std::uint16_t port,
                                  std::ostream& console) {
  // Held for the whole run: a second caller waits, then finds the id recorded.
  auto run_lock = lock_migration_run(migration_id);

  // A configuration that can't be read is never replaced by a default one here.
  LV_ASSIGN_OR_RETURN(config::AppConfig config, services::load_app_config(), "load config");
  if (has_migration(config, migration_id)) return {};

  if (port == kOldPhotoPort) {
    config.completed_migrations.emplace_back(migration_id);
    (void)services::save_app_config(config);  // checked again at the next start when it failed
    return {};
  }

  console << fmt::format("Registry migration [{}]: rewriting :{} → :{} photo URLs…\n", migration_id, kOldPhotoPort,
                         port);
  const std::string new_base = fmt::format("http://127.0.0.1:{}/", port);
  services::NoteLinkRewriteCounts counts;
  try {
    counts = services::rewrite_note_links(registry_folder, new_base, migration_id, "http://localhost:21435/",
                                           "http://127.0.0.1:21435/");
  } catch (const std::exception& e) {
    return fail(Error(e.what()).add_context("photo-url rewrite join failed"));
  }
  console << fmt::format("Registry migration [{}]: scanned {} .md files, rewrote {}\n", migration_id,
                         counts.notes_seen, counts.notes_changed);

  // Notes whose write failed still hold the old links; recording the id now would
  // leave them broken for good.
  if (counts.write_failures > 0)
    return fail(fmt::format("{} note(s) could not be written; {} stays pending", counts.write_failures, migration_id));

  // Load again: the configuration may have changed while the notes were rewritten.
  LV_ASSIGN_OR_RETURN(config::AppConfig current, services::load_app_config(), "save completed_migrations");
  if (!has_migration(current, migration_id)) current.completed_migrations.emplace_back(migration_id);
  LV_RETURN_IF_ERROR(services::save_app_config(current), "save completed_migrations");
  return {};
}

Result<void> run_windows_gpu_transcription() {
  auto run_lock = lock_migration_run(kWindowsGpuTranscription);
  static spdlog::logger& l = log::get("lumvale::services::migrations::windows_gpu_transcription");
  LV_ASSIGN_OR_RETURN(config::AppConfig config, services::load_app_config(), "windows_gpu_transcription: load config");
  if (has_migration(config, kWindowsGpuTranscription)) return {};
  if (config.cpu_only_transcription) {
    LV_INFO(l,
            "windows_gpu_transcription: clearing the stored cpu_only_transcription (the old x86_64 default); "
            "transcription will try the GPU (Vulkan) first");
    config.cpu_only_transcription = false;
  }
  config.completed_migrations.emplace_back(kWindowsGpuTranscription);
  LV_RETURN_IF_ERROR(services::save_app_config(config), "windows_gpu_transcription: save config");
  return {};
}

Result<void> run_local_ai_only_correction() {
  auto run_lock = lock_migration_run("local_ai_only_in_lv");
  static spdlog::logger& l = log::get("lumvale::services::migrations::local_ai_only_in_lv");
  LV_ASSIGN_OR_RETURN(config::AppConfig config, services::load_app_config(), "local_ai_only_in_lv: load config");
  bool changed = false;
  if (config.claude_backend != config::ClaudeBackend::anthropic) {
    LV_INFO(l,
            "local_ai_only_in_lv: claude_backend {} needs Ollama/Lantrel, which this app does not ship; moving it "
            "back to Claude (Anthropic)",
            config::claude_backend_variant_name(config.claude_backend));
    config.claude_backend = config::ClaudeBackend::anthropic;
    changed = true;
  }
  if (config.features && config.features->caption_photos) {
    LV_INFO(l,
            "local_ai_only_in_lv: caption_photos was on, but this app has no vision runtime; turning it off (photos "
            "are still read with Apple Vision OCR)");
    config.features->caption_photos = false;
    changed = true;
  }
  if (!changed) return {};
  LV_RETURN_IF_ERROR(services::save_app_config(config), "local_ai_only_in_lv: save config");
  return {};
}

void run_startup_corrections(const fs::path& registry_folder, std::uint16_t bound_port, std::ostream& console) {
  const CorrectionInputs inputs{registry_folder, bound_port, &console};
  for (const CorrectionRow& row : startup_correction_rows()) {
    if (!row.run) {
      LV_INFO(cli_log(), "start-up step {}: {}; skipped, nothing recorded", row.name, kNotInThisBuild);
      continue;
    }
    Result<void> outcome;
    try {
      outcome = row.run(inputs);
    } catch (const std::exception& e) {
      outcome = fail(e.what());
    } catch (...) {
      outcome = fail("unknown failure");
    }
    if (outcome) continue;
    const std::string error = outcome.error().display();
    LV_WARN(cli_log(), fmt::runtime(row.failure_log), error);
    if (!row.failure_console.empty()) console << fmt::format(fmt::runtime(row.failure_console), error);
  }
}

void spawn_background_startup_tasks() {
  for (const BackgroundTaskRow& row : background_startup_task_rows()) {
    if (!row.run) {
      LV_INFO(cli_log(), "start-up task {}: {}; not started", row.name, kNotInThisBuild);
      continue;
    }
    std::thread([run = row.run, name = row.name] {
      try {
        run();
      } catch (const std::exception& e) {
        LV_WARN(cli_log(), "start-up task {} failed: {}", name, e.what());
      } catch (...) {
        LV_WARN(cli_log(), "start-up task {} failed", name);
      }
    }).detach();
  }
}

}  // namespace lumvale::daemon
