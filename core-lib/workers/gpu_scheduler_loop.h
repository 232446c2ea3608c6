// The GPU scheduler's running side: the whisper scanner that queues pending
// recordings, the dispatch of one transcription job, the loop that runs one job at a
// time, and the start that runs these as supervised threads.
//
// The loop reaches the transcription pipeline, the speech engine and the registry only
// through `WhisperHooks`, so it can be run against fakes; the daemon wires the real
// ones (`daemon::default_whisper_hooks`).
//
// Threads: the scanner, the loop and the queue status logger are std::jthreads; each
// waits on a condition variable with its stop_token, so stopping is prompt. A stop
// while a transcription runs asks it to stop through the preemption flag.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core-lib/workers/gpu_scheduler.h"
#include "core/error.h"
#include "core/models/config/app_config.h"

namespace lumvale::daemon {
struct DaemonState;
struct GpuCompletion;
class EventEmitter;
class WakeSignal;
}  // namespace lumvale::daemon
namespace lumvale::integrations {
class TranscriptionService;
}

namespace lumvale::workers {

// How one GPU job ended.
struct DispatchOutcome {
  enum class Kind : std::uint8_t { Success, Skipped, Failed };
  Kind kind = Kind::Success;
  std::string reason;  // empty for Success

  static DispatchOutcome success() { return {Kind::Success, {}}; }
  static DispatchOutcome skipped(std::string reason) { return {Kind::Skipped, std::move(reason)}; }
  static DispatchOutcome failed(std::string reason) { return {Kind::Failed, std::move(reason)}; }
};
// "success", "skipped", "failed".
std::string_view dispatch_outcome_text(DispatchOutcome::Kind kind);

// "whisper-" followed by the model name.
std::string whisper_model_label(std::string_view whisper_model);

// One pending recording as the pending-audio scan lists it.
struct PendingAudio {
  std::optional<std::int64_t> captured_at;  // Unix seconds
  std::filesystem::path path;               // the asset note
  bool is_video = false;
  bool app_recorded = false;
};

// What the dispatch hands the transcription worker for one item.
struct AudioJob {
  PendingAudio item;
  std::string language;  // the configured `whisper_language`
  bool translate = false;
  std::filesystem::path temp_folder;  // "/tmp"
};

// What the worker gives back: the final status update (the payload of
// `asset-status-updated`; JSON null when it could not be made) or why it stopped.
struct AudioJobResult {
  std::optional<TranscriptionFailure> failure;
  std::shared_ptr<const nlohmann::json> update;  // set on success

  static AudioJobResult succeeded(std::shared_ptr<const nlohmann::json> update);
  static AudioJobResult failed_with(TranscriptionFailure failure);
};

using SpeechService = std::shared_ptr<integrations::TranscriptionService>;

// The collaborators of the scanner and the dispatch. Every hook must be set (the
// production ones come from default_whisper_hooks; tests pass fakes). Hooks may throw:
// a throw inside a job fails that job only.
struct WhisperHooks {
  // The current configuration (re-read on every pass and every job).
  std::function<Result<config::AppConfig>()> load_config;
  // The edition's effective feature switches.
  std::function<config::AppFeatures(const config::AppConfig&)> features;
  // Whether the speech model's file is complete on disk.
  std::function<Result<bool>(std::string_view model)> is_model_installed;
  // The pending recordings in pending-list order; only app-recorded ones when asked.
  std::function<Result<std::vector<PendingAudio>>(bool app_recorded_only)> scan_pending_audio;
  // Whether the worker gave up on this recording during this run.
  std::function<bool(const std::filesystem::path&)> already_failed;
  // A new, not yet started speech service for a model name.
  std::function<SpeechService(const std::string& model)> make_speech_service;
  // Stops the engine of a service that was replaced; may be empty.
  std::function<void(const SpeechService&)> retire_speech_service;
  // Transcribes one item to its note; watches `preempt` while it runs.
  std::function<AudioJobResult(const AudioJob&, const SpeechService&, const PreemptHandle& preempt)>
      process_audio_item;
  // Makes the registry index mirror the note at `path`.
  std::function<void(const std::filesystem::path&)> refresh_registry_entry;
  // Removes the registry row of `path`; none when no index is open.
  std::function<std::optional<Result<void>>(const std::filesystem::path&)> remove_registry_entry;
};

// The speech service of the loop, made again whenever the configured model changes
// (so jobs run the model they are labelled with). Published in the daemon state.
class SpeechServiceCache {
 public:
  SpeechServiceCache(std::function<SpeechService(const std::string&)> make,
                     std::function<void(const SpeechService&)> retire, std::shared_ptr<daemon::DaemonState> state);
  // The service for `model`, made anew when the last one was made for another model.
  SpeechService for_model(const std::string& model);
  // The model of the service held; none before the first.
  std::optional<std::string> model() const { return model_; }

 private:
  std::function<SpeechService(const std::string&)> make_;
  std::function<void(const SpeechService&)> retire_;
  std::shared_ptr<daemon::DaemonState> state_;
  std::optional<std::string> model_;
  SpeechService service_;
};

// What the scanner, the dispatch and the loop share.
struct GpuLoopContext {
  GpuScheduler scheduler;
  std::filesystem::path vault_folder;
  std::filesystem::path notes_folder;
  std::shared_ptr<daemon::DaemonState> state;       // optional
  std::shared_ptr<daemon::EventEmitter> emitter;    // asset-status-updated and friends; may be null
  std::shared_ptr<std::atomic<bool>> whisper_job_active;  // may be null
  WhisperHooks hooks;
};

// --- how a failed transcription is reported ---

// The statuses `asset-status-updated` carries after a transcription failed, chosen from
// the failure's text form (Preempted, NoAccess, Stalled, NotApplicable, else failed).
struct WhisperFailureStatus {
  std::string status;
  std::string audio_status;
  std::string detail;
};
WhisperFailureStatus whisper_failure_status(std::string_view failure_text);
// Skipped for a preempted, stalled or refused transcription and for a note that is no
// longer pending or is locked; Failed otherwise. The reason is the text itself.
DispatchOutcome whisper_failure_outcome(std::string failure_text);

// The short excerpt of a transcript or caption in a completion: words joined by single
// spaces, cut to 160 characters followed by "…".
std::string completion_preview(std::string_view text);

// --- event payloads (sent through `emitter`; a null emitter sends nothing) ---

// "asset-status-updated" {file_path, status, audio_status, visual_status: null,
// item_type ("voice_memo" under a "voice" folder, else "video"), detail}.
void emit_whisper_failure_status(daemon::EventEmitter* emitter, const std::filesystem::path& path,
                                 const WhisperFailureStatus& status);
// "asset-status-updated" with the worker's update (null when it has none).
void emit_asset_status_update(daemon::EventEmitter* emitter, const std::shared_ptr<const nlohmann::json>& update);
// "timeline-updated" {}.
void emit_timeline_updated(daemon::EventEmitter* emitter);
// "gpu-scheduler-completed" {asset_path, outcome, reason, wall_ms, work_type}.
void emit_gpu_completed(daemon::EventEmitter* emitter, const daemon::GpuCompletion& completion);

// --- whisper scanner ---

// One pass: reads the configuration and switches, lists the pending recordings and
// queues at most 10 new whisper jobs (app-recorded ones Immediate, the rest High).
// Returns how many were queued.
std::size_t run_whisper_scanner_pass(const GpuLoopContext& context);

// Passes until `stop`: each after `interval`, or at once when `wake` is notified.
void run_whisper_scanner(const GpuLoopContext& context, std::shared_ptr<daemon::WakeSignal> wake,
                         std::stop_token stop, std::chrono::milliseconds interval = std::chrono::seconds(10));

// --- dispatch and loop ---

// Runs one whisper job for the note at `path` and sorts its end into an outcome.
DispatchOutcome dispatch_whisper(const std::filesystem::path& path, const GpuLoopContext& context,
                                 SpeechServiceCache& speech);

// Runs jobs one at a time until `stop`. A throwing job ends Failed; the loop goes on.
// A preempted transcription goes back into the queue.
void run_gpu_dispatch_loop(const GpuLoopContext& context, std::stop_token stop);

// Logs the queue counts every `interval` while there is work, until `stop`.
void log_gpu_queue_status(const GpuScheduler& scheduler, std::stop_token stop,
                          std::chrono::milliseconds interval = std::chrono::seconds(60));

// "GPU scheduler: queue=…" for the status logger.
std::string gpu_queue_status_line(const GpuQueueStats& stats);

// --- start and supervision ---

struct GpuSchedulerInputs {
  GpuLoopContext context;
  // The transcription wake-up (notified by the media watcher and the record routes).
  std::shared_ptr<daemon::WakeSignal> media_wake;
  // Start-up recoveries run before the threads start; each reports its own problems.
  std::vector<std::function<void(const std::filesystem::path& vault_folder)>> recoveries;
  std::chrono::milliseconds scan_interval = std::chrono::seconds(10);
  std::chrono::milliseconds status_interval = std::chrono::seconds(60);
};

// The running scheduler: owns its threads. Destroying it stops them and waits.
class RunningGpuScheduler {
 public:
  ~RunningGpuScheduler();
  RunningGpuScheduler(const RunningGpuScheduler&) = delete;
  RunningGpuScheduler& operator=(const RunningGpuScheduler&) = delete;

  // Asks every thread to stop (a running transcription is asked to stop too).
  void request_stop();
  // Stops and joins every thread.
  void stop();
  // Waits until a supervised thread ended on its own (logged at ERROR) or `stop` is
  // requested; true when a thread ended.
  bool wait_until_task_ended(std::stop_token stop);
  // The ERROR line of the supervised thread that ended first; none while all run.
  std::optional<std::string> ended_task_line() const;

 private:
  friend Result<std::unique_ptr<RunningGpuScheduler>> start_gpu_scheduler(GpuSchedulerInputs inputs);
  struct Impl;
  explicit RunningGpuScheduler(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Logs "Starting GPU scheduler...", runs the recoveries, then starts the whisper
// scanner, the dispatch loop and the queue status logger. One scheduler runs per
// process, so one heavy job runs at a time: a second start while one runs fails.
Result<std::unique_ptr<RunningGpuScheduler>> start_gpu_scheduler(GpuSchedulerInputs inputs);

}  // namespace lumvale::workers
