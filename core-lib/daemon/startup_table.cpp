#include "core-lib/daemon/startup_table.h"

#include <array>
#include <exception>
#include <functional>
#include <thread>
#include <map>

#include "core-lib/daemon/gpu_scheduler_wiring.h"
#include "core-lib/daemon/setup_gate.h"
#include "core-lib/daemon/startup_corrections.h"
#include "core-lib/services/folder_keeper_lease.h"
#include "core-lib/services/migrations/caption_unreachable_retry.h"
#include "core-lib/utils/paths.h"
#include "core-lib/workers/gpu_scheduler.h"
#include "core-lib/workers/gpu_scheduler_loop.h"
#include "core-lib/workers/media_watcher.h"
#include "core/log.h"

namespace lumvale::daemon {
namespace fs = std::filesystem;

std::unique_lock<std::mutex> lock_migration_run(std::string_view migration_id) {
  static std::mutex map_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks;
  std::mutex* lock = nullptr;
  {
    std::lock_guard guard(map_mutex);
    auto it = locks.find(migration_id);
    if (it == locks.end()) it = locks.emplace(std::string(migration_id), std::make_unique<std::mutex>()).first;
    lock = it->second.get();  // never removed, so the pointer stays valid
  }
  return std::unique_lock<std::mutex>(*lock);
}

spdlog::logger& cli_log() {
  static spdlog::logger& l = log::get("lumvale::cli");
  return l;
}

namespace {

Result<void> photo_url_first_pass(const CorrectionInputs& in) {
  return migrate_photo_url_v1(in.registry_folder, kPhotoUrlV1, in.bound_port, *in.console);
}
Result<void> photo_url_second_pass(const CorrectionInputs& in) {
  return migrate_photo_url_v1(in.registry_folder, kPhotoUrlV2, in.bound_port, *in.console);
}
Result<void> windows_gpu_transcription(const CorrectionInputs&) { return run_windows_gpu_transcription(); }
Result<void> local_ai_only(const CorrectionInputs&) { return run_local_ai_only_correction(); }

constexpr std::array kCorrections{
    CorrectionRow{"photo_url_v1", photo_url_first_pass, "Registry photo-URL migration failed: {}",
                  "warning: registry photo-URL migration failed ({})\n"},
    CorrectionRow{"photo_url_v2", photo_url_second_pass, "Registry photo-URL v2 migration failed: {}",
                  "warning: registry photo-URL v2 migration failed ({})\n"},
    // Later: the vision-backend reseed, once the backend classification and the
    // machine's default models are built.
    CorrectionRow{"v0.11_vlm_backend_reseed", nullptr, "v0.11_vlm_backend_reseed migration failed: {}",
                  "warning: vlm_backend_reseed migration failed ({})\n"},
    CorrectionRow{"v0.2.0_windows_gpu_transcription", windows_gpu_transcription,
                  "windows_gpu_transcription migration failed: {}", ""},
    CorrectionRow{"local_ai_only_in_lv", local_ai_only, "local_ai_only_in_lv correction failed: {}", ""},
};

// The caption start-up migrations, one task, in order. The two note retries
// ("2026-11-05_caption_unreachable_retry", "2026-11-05_caption_processing_requeue")
// are later rows of this task; only the registry requeue exists today.
void caption_startup_migrations() {
  spdlog::logger& l = cli_log();
  for (std::string_view later : {"2026-11-05_caption_unreachable_retry", "2026-11-05_caption_processing_requeue"})
    LV_INFO(l, "start-up migration {}: {}; skipped, nothing recorded", later, kNotInThisBuild);
  const fs::path db = utils::vault_cache_dir() / "registry_index.sqlite";
  std::error_code ec;
  if (!fs::exists(db, ec)) return;  // no index yet: nothing can be stuck in it
  auto requeued = services::requeue_processing_captions(db);
  if (!requeued) LV_WARN(l, "caption_unreachable_retry failed: {}", requeued.error().display());
}

void kept_films_refresh() { refresh_kept_films_on_start(); }

constexpr std::array kBackgroundTasks{
    BackgroundTaskRow{"caption start-up migrations", caption_startup_migrations},
    BackgroundTaskRow{"refresh_kept_films_on_start", kept_films_refresh},
};

bool always(const config::AppFeatures&) { return true; }
bool never(const config::AppFeatures&) { return false; }

// Runs `body` on a thread of its own for the life of the process; `running` goes false
// when it ends. The body reports its own failures; anything that escapes is logged.
void spawn_worker_thread(std::string name, std::shared_ptr<std::atomic<bool>> running, std::function<void()> body) {
  std::thread([name = std::move(name), running = std::move(running), body = std::move(body)] {
    try {
      body();
    } catch (const std::exception& e) {
      LV_ERROR(cli_log(), "worker {} ended abnormally: {}", name, e.what());
    } catch (...) {
      LV_ERROR(cli_log(), "worker {} ended abnormally", name);
    }
    running->store(false);
  }).detach();
}

// The media watcher files new media of the intake folder and the media folders as
// pending notes and wakes the whisper scanner for recordings.
std::optional<WorkerHandle> start_media_watcher_worker(const WorkerContext& context) {
  WorkerHandle handle{"media_watcher"};
  workers::MediaWatcherContext watcher{context.registry_folder, context.state->emitter,
                                       [state = context.state] { return state->registry.get(); },
                                       context.state->processing_wakeup};
  spawn_worker_thread(handle.name, handle.running,
                      [watcher = std::move(watcher)] { workers::run_media_watcher(watcher, std::stop_token{}); });
  return handle;
}

// The GPU scheduler: its queue is published in the state (the routes queue uploads on
// it), its threads run for the life of the process. When one of its supervised tasks
// ends, that is logged and nothing restarts it; the others keep running.
std::optional<WorkerHandle> start_gpu_scheduler_worker(const WorkerContext& context) {
  const std::shared_ptr<DaemonState>& state = context.state;
  workers::GpuScheduler scheduler = workers::new_gpu_scheduler(state->preempt_requested, state->preempt_signal);
  state->gpu_scheduler.set(scheduler);
  workers::GpuSchedulerInputs inputs;
  inputs.context = {scheduler,
                    context.main_folder,
                    context.notes_folder,
                    state,
                    state->emitter,
                    state->transcription_active,
                    default_whisper_hooks(state, context.registry_folder, context.main_folder)};
  inputs.media_wake = state->processing_wakeup;
  auto running = workers::start_gpu_scheduler(std::move(inputs));
  if (!running) {
    LV_WARN(cli_log(), "GPU scheduler failed to start: {}", running.error().display());
    return std::nullopt;
  }
  WorkerHandle handle{"gpu_scheduler"};
  // Kept for the life of the process: when one task ended, the others run on.
  static std::mutex kept_mutex;
  static auto* kept = new std::vector<std::shared_ptr<workers::RunningGpuScheduler>>();
  std::shared_ptr<workers::RunningGpuScheduler> scheduler_threads = std::move(*running);
  {
    std::lock_guard lock(kept_mutex);
    kept->push_back(scheduler_threads);
  }
  spawn_worker_thread(handle.name, handle.running,
                      [scheduler_threads] { scheduler_threads->wait_until_task_ended(std::stop_token{}); });
  return handle;
}

// Every worker start is a later row: the worker manager, the GPU scheduler and the
// watchers land with their own subsystems and fill `start` here.
constexpr std::array kWorkers{
    WorkerRow{"voice_watcher", [](const config::AppFeatures& f) { return f.capture_voice_memos; }, nullptr,
              WorkerPlatform::not_on_this_platform},
    // On whenever something takes up what it files: a watcher that never ran would
    // leave the intake folder, the media folders and /photos/rescan doing nothing.
    WorkerRow{"media_watcher",
              [](const config::AppFeatures& f) {
                return f.transcribe_audio || f.caption_photos || f.capture_photos || f.capture_videos;
              },
              start_media_watcher_worker},
    WorkerRow{"vault_sync", always},
    WorkerRow{"photo_watcher", [](const config::AppFeatures& f) { return f.capture_photos || f.capture_videos; },
              nullptr, WorkerPlatform::not_on_this_platform},
    WorkerRow{"gpu_scheduler", [](const config::AppFeatures& f) { return f.caption_photos || f.transcribe_audio; },
              start_gpu_scheduler_worker},
    WorkerRow{"reconciler", always},
    WorkerRow{"geocoding_processor", [](const config::AppFeatures& f) { return f.capture_photos; }},
    WorkerRow{"metadata_enrichment_processor", [](const config::AppFeatures& f) { return f.capture_photos; }},
    WorkerRow{"time_logs_watcher", [](const config::AppFeatures& f) { return f.capture_time_logs; }},
    WorkerRow{"time_rollup_processor", [](const config::AppFeatures& f) { return f.time_reporting; }},
    WorkerRow{"dreamer_cron", never},
    WorkerRow{"rollup_watcher", [](const config::AppFeatures& f) { return f.generate_rollups; }},
    WorkerRow{"rollup_processor", [](const config::AppFeatures& f) { return f.generate_rollups; }},
    WorkerRow{"questions_watcher", always},
    WorkerRow{"breadcrumb_processor", always},
};

// Later row: the resource monitor task.
constexpr WorkerRow kResourceMonitor{"resource_monitor", always};

void keep_folder(const fs::path& main_folder, std::uint16_t port) { services::start_folder_keeper(main_folder, port); }

// Later rows: the data-folder scaffold, the agent program lookups, the session
// sweeper, the model server and the films' kept cuts.
constexpr SidecarRows kSidecars{
    .start_folder_keeper = keep_folder,
};

// Later rows: demo voice memo seeding and retired demo photo pruning.
constexpr DemoDataRows kDemoData{};

// Later row: the v4 identity-and-source migration run.
constexpr DataMigrationRows kDataMigrations{};

}  // namespace

std::span<const CorrectionRow> startup_correction_rows() { return kCorrections; }
std::span<const BackgroundTaskRow> background_startup_task_rows() { return kBackgroundTasks; }
std::span<const WorkerRow> worker_rows() { return kWorkers; }
const WorkerRow& resource_monitor_row() { return kResourceMonitor; }
const SidecarRows& sidecar_rows() { return kSidecars; }
const DemoDataRows& demo_data_rows() { return kDemoData; }
const DataMigrationRows& data_migration_rows() { return kDataMigrations; }

}  // namespace lumvale::daemon
