#include "core-lib/workers/gpu_scheduler_loop.h"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "core-lib/daemon/daemon_state.h"
#include "core-lib/utils/asset_note.h"
#include "core/log.h"
#include "core/text/time_text.h"
#include "core/text/unicode.h"

namespace lumvale::workers {

namespace {

spdlog::logger& logger() {
  static auto& l = log::get("lumvale::workers::gpu_scheduler_loop");
  return l;
}

spdlog::logger& timeline_logger() {
  static auto& l = log::get("lumvale::services::timeline_service");
  return l;
}

std::string file_name_of(const std::filesystem::path& path) { return text::path_text(path.filename()); }

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// Sleeps up to `period`; false when `stop` was requested first.
bool sleep_for(std::chrono::milliseconds period, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, stop, period, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

std::string_view dispatch_outcome_text(DispatchOutcome::Kind kind) {
  switch (kind) {
    case DispatchOutcome::Kind::Success: return "success";
    case DispatchOutcome::Kind::Skipped: return "skipped";
    case DispatchOutcome::Kind::Failed: return "failed";
  }
  return "failed";
}

std::string whisper_model_label(std::string_view whisper_model) { return "whisper-" + std::string(whisper_model); }

AudioJobResult AudioJobResult::succeeded(std::shared_ptr<const nlohmann::json> update) {
  AudioJobResult r;
  r.update = std::move(update);
  return r;
}

AudioJobResult AudioJobResult::failed_with(TranscriptionFailure failure) {
  AudioJobResult r;
  r.failure = std::move(failure);
  return r;
}

WhisperFailureStatus whisper_failure_status(std::string_view t) {
  if (contains(t, "Preempted")) return {"pending", "pending", "preempted"};
  if (t.starts_with("NoAccess")) return {"pending", "pending", "needs_full_disk_access"};
  if (contains(t, "Stalled")) return {"pending", "pending", "stalled"};
  if (contains(t, "NotApplicable")) return {"done", "not_applicable", "not_applicable"};
  return {"failed", "failed", "failed"};
}

DispatchOutcome whisper_failure_outcome(std::string t) {
  if (contains(t, "Preempted") || contains(t, "Stalled") || t.starts_with("NoAccess") ||
      contains(t, "no longer pending") || contains(t, "locked"))
    return DispatchOutcome::skipped(std::move(t));
  return DispatchOutcome::failed(std::move(t));
}

namespace {

// Unicode White_Space, as the preview's word split uses it.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string completion_preview(std::string_view raw) {
  std::string valid = text::lossy_utf8(raw);
  std::string_view s = valid;
  std::string joined;
  std::size_t chars = 0;
  std::size_t cut = std::string::npos;  // byte length of the first 160 characters
  bool pending_space = false;
  for (std::size_t i = 0; i < s.size();) {
    auto lead = static_cast<unsigned char>(s[i]);
    std::size_t len = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
    char32_t cp = lead < 0x80 ? lead : lead & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (is_white_space(cp)) {
      pending_space = !joined.empty();
    } else {
      if (pending_space) {
        if (chars == 160) cut = joined.size();
        joined += ' ';
        ++chars;
        pending_space = false;
      }
      if (chars == 160) cut = joined.size();
      joined.append(s.substr(i, len));
      ++chars;
    }
    i += len;
  }
  if (chars > 160) {
    joined.resize(cut);
    joined += "\xE2\x80\xA6";
  }
  return joined;
}

// --- the speech service ---

SpeechServiceCache::SpeechServiceCache(std::function<SpeechService(const std::string&)> make,
                                       std::function<void(const SpeechService&)> retire,
                                       std::shared_ptr<daemon::DaemonState> state)
    : make_(std::move(make)), retire_(std::move(retire)), state_(std::move(state)) {}

SpeechService SpeechServiceCache::for_model(const std::string& model) {
  if (model_ && *model_ == model && service_) return service_;
  SpeechService old = std::move(service_);
  std::optional<std::string> old_model = std::move(model_);
  service_ = make_(model);
  model_ = model;
  if (state_) state_->transcription_service.set(service_);
  if (old) {
    LV_INFO(logger(), "GPU scheduler: speech model changed from {} to {}, using a new engine", *old_model, model);
    if (retire_) retire_(old);
  }
  return service_;
}

// --- whisper scanner ---

std::size_t run_whisper_scanner_pass(const GpuLoopContext& context) {
  const auto& hooks = context.hooks;
  auto config = hooks.load_config();
  if (!config) return 0;
  config::AppFeatures features = hooks.features(*config);
  if (!features.transcribe_audio) return 0;
  const bool voice_memos_off = !features.capture_voice_memos;
  const std::string label = whisper_model_label(config->whisper_model);

  auto items = hooks.scan_pending_audio(voice_memos_off);
  if (!items) {
    LV_DEBUG(logger(), "Whisper scanner: failed to find pending: {}", items.error().display());
    return 0;
  }
  std::size_t queued = 0;
  for (const auto& item : *items) {
    if (queued >= 10) break;
    if (voice_memos_off && !item.app_recorded) continue;
    if (hooks.already_failed(item.path)) continue;
    if (context.scheduler->is_queued(item.path)) continue;
    context.scheduler->enqueue(item.captured_at, label, item.path, WorkType::whisper,
                               item.app_recorded ? WorkPriority::Immediate : WorkPriority::High);
    ++queued;
  }
  return queued;
}

void run_whisper_scanner(const GpuLoopContext& context, std::shared_ptr<daemon::WakeSignal> wake,
                         std::stop_token stop, std::chrono::milliseconds interval) {
  // Without a wake-up signal the scanner still runs on its interval.
  if (!wake) wake = std::make_shared<daemon::WakeSignal>();
  while (!stop.stop_requested()) {
    bool notified = wake->wait_for(interval, stop);
    if (stop.stop_requested()) return;
    if (notified) LV_DEBUG(logger(), "Whisper scanner: woken by notify");
    run_whisper_scanner_pass(context);
  }
}

// --- dispatch of one transcription ---

DispatchOutcome dispatch_whisper(const std::filesystem::path& path, const GpuLoopContext& context,
                                 SpeechServiceCache& speech) {
  const auto& hooks = context.hooks;
  daemon::EventEmitter* emitter = context.emitter.get();
  const std::string shown = text::path_text(path);

  auto config = hooks.load_config();
  if (!config) {
    std::string error = config.error().display();
    LV_ERROR(logger(), "Whisper dispatch: failed to load config: {}", error);
    return DispatchOutcome::failed("config load: " + error);
  }

  auto installed = hooks.is_model_installed(config->whisper_model);
  if (!installed) {
    std::string error = installed.error().display();
    LV_WARN(logger(), "Whisper dispatch: model readiness check failed ({}) — skipping to be safe", error);
    return DispatchOutcome::skipped("model readiness check failed: " + error);
  }
  if (!*installed) {
    LV_INFO(logger(),
            "Whisper dispatch: model '{}' not ready yet (downloading/missing) — leaving asset pending, will retry "
            "when ready",
            config->whisper_model);
    return DispatchOutcome::skipped("whisper model not downloaded yet");
  }

  std::string note_text;
  {
    std::error_code ec;
    auto st = std::filesystem::status(path, ec);
    if (st.type() == std::filesystem::file_type::not_found) {
      LV_DEBUG(logger(),
               "Whisper dispatch: {} is already gone — transcribed and cleaned up, or deleted since it was queued",
               shown);
      return DispatchOutcome::skipped("asset no longer on disk");
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    if (in) buffer << in.rdbuf();
    std::string error;
    if (ec) error = ec.message();
    else if (!in || in.bad()) error = std::error_code(errno, std::generic_category()).message();
    else if (st.type() == std::filesystem::file_type::directory) error = "Is a directory";
    if (error.empty()) {
      note_text = std::move(buffer).str();
      if (!text::is_valid_utf8(note_text)) error = "stream did not contain valid UTF-8";
    }
    if (!error.empty()) {
      LV_ERROR(logger(), "Whisper dispatch: failed to read {}: {}", shown, error);
      return DispatchOutcome::failed("read: " + error);
    }
  }

  auto fm = utils::read_asset_note(note_text);
  if (!fm) {
    std::string error = fm.error().display();
    LV_ERROR(logger(), "Whisper dispatch: failed to parse {}: {}", shown, error);
    return DispatchOutcome::failed("parse: " + error);
  }

  AudioJob job;
  job.item.path = path;
  job.item.is_video = fm->media_type && *fm->media_type == "video";
  job.item.app_recorded = fm->voice_source && *fm->voice_source == asset::VoiceSource::app_recorded;
  job.language = config->whisper_language;
  job.translate = config->whisper_translate;
  job.temp_folder = "/tmp";

  // The service follows the configured model, so a job runs the model it is labelled with.
  SpeechService service = speech.for_model(config->whisper_model);
  AudioJobResult result = hooks.process_audio_item(job, service, context.scheduler->preempt_handle());

  if (result.failure) {
    std::string t = result.failure->text();
    LV_WARN(logger(), "GPU scheduler: Whisper failed {}: {}", file_name_of(path), t);
    hooks.refresh_registry_entry(path);
    emit_whisper_failure_status(emitter, path, whisper_failure_status(t));
    return whisper_failure_outcome(std::move(t));
  }

  LV_INFO(logger(), "GPU scheduler: Whisper completed {}", file_name_of(path));
  std::error_code ec;
  auto after = std::filesystem::status(path, ec);
  if (ec || after.type() == std::filesystem::file_type::not_found) {
    // The worker removed the note (an ephemeral recording): drop its row too.
    if (auto removed = hooks.remove_registry_entry(path)) {
      if (!*removed) {
        LV_WARN(timeline_logger(), "Failed to remove registry index entry for {}: {}", shown,
                removed->error().display());
      } else {
        LV_DEBUG(timeline_logger(), "Removed registry index entry for {}", shown);
        emit_timeline_updated(emitter);
      }
    }
  } else {
    hooks.refresh_registry_entry(path);
  }
  emit_asset_status_update(emitter, result.update);
  return DispatchOutcome::success();
}

// --- the loop ---

namespace {

std::uint64_t millis_since(std::chrono::steady_clock::time_point from) {
  auto now = std::chrono::steady_clock::now();
  if (now <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - from).count());
}

void record_completion(const GpuLoopContext& context, const GpuWorkItem& item, const DispatchOutcome& outcome) {
  if (!context.state) return;
  daemon::GpuCompletion completion;
  completion.work_type = std::string(work_type_text(item.work_type));
  completion.model_name = item.model_name;
  completion.asset_path = text::path_text(item.asset_path);
  completion.wall_ms = millis_since(item.enqueued_at);
  completion.outcome = std::string(dispatch_outcome_text(outcome.kind));
  if (outcome.kind != DispatchOutcome::Kind::Success) completion.reason = outcome.reason;
  if (outcome.kind == DispatchOutcome::Kind::Success) {
    std::ifstream in(item.asset_path, std::ios::binary);
    if (in) {
      std::ostringstream buffer;
      buffer << in.rdbuf();
      if (auto fm = utils::read_asset_note(buffer.str())) {
        completion.photo_uuid = fm->photo_uuid;
        completion.media_type = fm->media_type;
        const std::optional<std::string>* source = nullptr;
        if (item.work_type == WorkType::whisper) source = &fm->transcription;
        else if (item.work_type == WorkType::vlm) source = &fm->caption;
        if (source && source->has_value()) completion.preview = completion_preview(**source);
      }
    }
  }
  completion.completed_at = text::now_rfc3339();
  daemon::GpuCompletion event_copy = completion;
  record_gpu_completion(*context.state, std::move(completion));
  emit_gpu_completed(context.state->emitter.get(), event_copy);
}

DispatchOutcome run_one_job(const GpuLoopContext& context, const GpuWorkItem& item, SpeechServiceCache& speech) {
  switch (item.work_type) {
    case WorkType::whisper: {
      struct ActiveFlag {
        std::atomic<bool>* flag;
        explicit ActiveFlag(std::atomic<bool>* f) : flag(f) {
          if (flag) flag->store(true);
        }
        ~ActiveFlag() {
          if (flag) flag->store(false);
        }
      } active(context.whisper_job_active.get());
      return dispatch_whisper(item.asset_path, context, speech);
    }
    case WorkType::vlm:
    case WorkType::triage: {
      if (context.state) {
        auto hold = context.state->local_model_held_until.load();
        if (hold != 0 && hold > daemon::unix_seconds_now())
          return DispatchOutcome::skipped("local AI held for a heavy local job (POST /local-llm/unload)");
      }
      // Caption and triage runners are not part of this build; nothing queues such jobs.
      return DispatchOutcome::skipped(std::string(work_type_text(item.work_type)) + " jobs are not run by this build");
    }
  }
  return DispatchOutcome::failed("unknown work type");
}

}  // namespace

void run_gpu_dispatch_loop(const GpuLoopContext& context, std::stop_token stop) {
  SpeechServiceCache speech(context.hooks.make_speech_service, context.hooks.retire_speech_service, context.state);
  {
    auto config = context.hooks.load_config();
    speech.for_model(config ? config->whisper_model : config::AppConfig{}.whisper_model);
  }

  std::atomic<bool> whisper_running{false};
  // A stop while a transcription runs asks it to stop, so shutdown does not wait for it.
  std::stop_callback on_stop(stop, [&] {
    if (whisper_running.load()) context.scheduler->request_preemption();
  });

  while (!stop.stop_requested()) {
    std::optional<GpuWorkItem> item = context.scheduler->pop_next();
    if (!item) {
      if (!context.scheduler->wait_for_work(stop)) break;
      continue;
    }
    if (context.state) context.state->heartbeat.store(daemon::unix_seconds_now());
    LV_INFO(logger(), "GPU scheduler: dispatching {} item {} (model: {}, waited {})", work_type_text(item->work_type),
            file_name_of(item->asset_path), item->model_name,
            text::duration_text(std::chrono::steady_clock::now() - item->enqueued_at));

    DispatchOutcome outcome;
    whisper_running.store(item->work_type == WorkType::whisper);
    // A stop that came just before the flag was raised must still reach the job.
    if (item->work_type == WorkType::whisper && stop.stop_requested()) context.scheduler->request_preemption();
    try {
      outcome = run_one_job(context, *item, speech);
    } catch (const std::exception& e) {
      LV_ERROR(logger(), "GPU scheduler: {} job {} failed with an exception: {}", work_type_text(item->work_type),
               text::path_text(item->asset_path), e.what());
      outcome = DispatchOutcome::failed(std::string("exception: ") + e.what());
    } catch (...) {
      LV_ERROR(logger(), "GPU scheduler: {} job {} failed with an exception", work_type_text(item->work_type),
               text::path_text(item->asset_path));
      outcome = DispatchOutcome::failed("exception");
    }
    whisper_running.store(false);

    context.scheduler->finish_current();
    record_completion(context, *item, outcome);

    // A transcription that yielded to an Immediate job is done later, not dropped.
    if (item->work_type == WorkType::whisper && outcome.kind == DispatchOutcome::Kind::Skipped &&
        outcome.reason.starts_with("Preempted") && !stop.stop_requested() &&
        !context.scheduler->is_queued(item->asset_path)) {
      LV_INFO(logger(), "GPU scheduler: {} yielded, queued again", file_name_of(item->asset_path));
      context.scheduler->enqueue(item->captured_at, item->model_name, item->asset_path, item->work_type,
                                 item->priority);
    }
    if (context.scheduler->peek_is_immediate())
      LV_INFO(logger(), "GPU scheduler: immediate item detected, switching");
  }
}

std::string gpu_queue_status_line(const GpuQueueStats& stats) {
  std::string active = stats.currently_processing ? "Some(" + debug_quoted(*stats.currently_processing) + ")" : "None";
  return fmt::format("GPU scheduler: queue={} (whisper={}, vlm={}, triage={}), processed={}, active={}",
                     stats.queue_size, stats.whisper_pending, stats.vlm_pending, stats.triage_pending,
                     stats.items_processed_session, active);
}

void log_gpu_queue_status(const GpuScheduler& scheduler, std::stop_token stop, std::chrono::milliseconds interval) {
  while (sleep_for(interval, stop)) {
    GpuQueueStats stats = scheduler->queue_stats();
    if (stats.queue_size > 0 || stats.currently_processing) LV_INFO(logger(), "{}", gpu_queue_status_line(stats));
  }
}

// --- start and supervision ---

namespace {
std::atomic<bool> g_scheduler_running{false};
}

struct RunningGpuScheduler::Impl {
  GpuSchedulerInputs inputs;

  mutable std::mutex mutex;
  std::condition_variable_any ended_cv;
  std::optional<std::string> ended_line;

  std::jthread scanner;
  std::jthread loop;
  std::jthread status;

  explicit Impl(GpuSchedulerInputs in) : inputs(std::move(in)) {}

  // Runs `body` until it ends; an end that nobody asked for is reported once (the
  // first supervised task to end), and nothing restarts it.
  template <class Body>
  std::jthread supervised(std::string line, Body body) {
    return std::jthread([this, line = std::move(line), body = std::move(body)](std::stop_token stop) {
      try {
        body(stop);
      } catch (const std::exception& e) {
        LV_ERROR(logger(), "GPU scheduler task failed: {}", e.what());
      } catch (...) {
        LV_ERROR(logger(), "GPU scheduler task failed");
      }
      if (stop.stop_requested()) return;
      std::lock_guard lock(mutex);
      if (!ended_line) {
        LV_ERROR(logger(), "{}", line);
        ended_line = line;
      }
      ended_cv.notify_all();
    });
  }

  void request_stop() {
    for (auto* t : {&scanner, &loop, &status})
      if (t->joinable()) t->request_stop();
  }

  void join() {
    request_stop();
    for (auto* t : {&scanner, &loop, &status})
      if (t->joinable()) t->join();
  }

  ~Impl() {
    join();
    g_scheduler_running.store(false);
  }
};

RunningGpuScheduler::RunningGpuScheduler(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RunningGpuScheduler::~RunningGpuScheduler() = default;

void RunningGpuScheduler::request_stop() { impl_->request_stop(); }
void RunningGpuScheduler::stop() { impl_->join(); }

bool RunningGpuScheduler::wait_until_task_ended(std::stop_token stop) {
  std::unique_lock lock(impl_->mutex);
  return impl_->ended_cv.wait(lock, stop, [&] { return impl_->ended_line.has_value(); });
}

std::optional<std::string> RunningGpuScheduler::ended_task_line() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ended_line;
}

Result<std::unique_ptr<RunningGpuScheduler>> start_gpu_scheduler(GpuSchedulerInputs inputs) {
  if (!inputs.context.scheduler) return fail("GPU scheduler: no queue to run");
  if (g_scheduler_running.exchange(true))
    return fail("GPU scheduler already running in this process (one heavy job at a time)");

  LV_INFO(logger(), "Starting GPU scheduler...");
  for (const auto& recover : inputs.recoveries) {
    if (!recover) continue;
    try {
      recover(inputs.context.vault_folder);
    } catch (const std::exception& e) {
      LV_WARN(logger(), "GPU scheduler: start-up recovery failed: {}", e.what());
    } catch (...) {
      LV_WARN(logger(), "GPU scheduler: start-up recovery failed");
    }
  }

  auto impl = std::make_unique<RunningGpuScheduler::Impl>(std::move(inputs));
  RunningGpuScheduler::Impl* p = impl.get();
  const GpuLoopContext* context = &p->inputs.context;
  p->scanner = p->supervised("Whisper scanner exited unexpectedly", [p, context](std::stop_token stop) {
    run_whisper_scanner(*context, p->inputs.media_wake, stop, p->inputs.scan_interval);
  });
  p->loop = p->supervised("GPU dispatch loop exited unexpectedly",
                          [context](std::stop_token stop) { run_gpu_dispatch_loop(*context, stop); });
  p->status = std::jthread([p](std::stop_token stop) {
    try {
      log_gpu_queue_status(p->inputs.context.scheduler, stop, p->inputs.status_interval);
    } catch (...) {
    }
  });
  return std::unique_ptr<RunningGpuScheduler>(new RunningGpuScheduler(std::move(impl)));
}

}  // namespace lumvale::workers
