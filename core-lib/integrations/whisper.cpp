#include "core-lib/integrations/whisper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <semaphore>
#include <thread>

#include "core-lib/integrations/ffmpeg.h"
#include "core-lib/integrations/murmel.h"
#include "core-lib/integrations/speech_engine_process.h"
#include "core-lib/integrations/whisper_http.h"
#include "core-lib/integrations/whisper_models.h"
#include "core-lib/services/config_service.h"
#include "core-lib/utils/paths.h"
#include "core-lib/workers/transcription_stats.h"
#include "core/log.h"
#include "core/models/config/derived_values.h"
#include "core/text/unicode.h"
#include "platform/known_folders.h"

namespace lumvale::integrations {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::integrations::whisper");
  return l;
}

// One transcription at a time in the whole process, whichever service asks: engines of
// different services would otherwise compete for the same GPU memory and processor.
std::binary_semaphore& transcription_permit() {
  static std::binary_semaphore permit(1);
  return permit;
}

class PermitGuard {
 public:
  PermitGuard() = default;
  PermitGuard(const PermitGuard&) = delete;
  PermitGuard& operator=(const PermitGuard&) = delete;
  ~PermitGuard() {
    if (held_) transcription_permit().release();
  }
  bool try_take() { return held_ = transcription_permit().try_acquire(); }
  bool take_for(std::chrono::milliseconds wait) { return held_ = transcription_permit().try_acquire_for(wait); }

 private:
  bool held_ = false;
};

struct Switches {
  bool cpu_only = false;
  bool gpu_only = false;
};

Switches load_switches() {
  auto config = services::load_app_config();
  if (!config) return {};
  return {config->cpu_only_transcription, config->gpu_only_transcription};
}

bool preempted(const PreemptFlag& flag) { return flag && flag->load(std::memory_order_relaxed); }

std::string os_error_text(int errnum) { return fmt::format("{} (os error {})", std::strerror(errnum), errnum); }

}  // namespace

struct TranscriptionService::State {
  explicit State(std::string m, fs::path p) : model(std::move(m)), model_path(std::move(p)) {}

  const std::string model;

  mutable std::mutex settings_mutex;  // model_path and the settings below
  fs::path model_path;
  bool verbose = false;
  EngineTimings timings;
  EngineLocations locations;
  ModelEvents model_events;

  // The engine slot. Held only to look at, clear or store the engine: never across an
  // engine start, a model load or an HTTP exchange (callers take a shared copy).
  mutable std::mutex engine_mutex;
  std::shared_ptr<EngineServer> engine;
  std::optional<std::string> gpu_error;  // why the stored engine runs on the processor fallback

  GpuAttemptClock gpu_clock;

  std::shared_ptr<EngineServer> engine_copy() const {
    std::lock_guard lock(engine_mutex);
    return engine;
  }
  // Empties the slot when it still holds `expected`; gives back what it took so the
  // caller stops it outside the lock.
  std::shared_ptr<EngineServer> clear_if(const std::shared_ptr<EngineServer>& expected) {
    std::lock_guard lock(engine_mutex);
    if (engine != expected) return nullptr;
    gpu_error.reset();
    return std::exchange(engine, nullptr);
  }
};

TranscriptionService::TranscriptionService(std::string model, fs::path model_path)
    : state_(std::make_shared<State>(std::move(model), std::move(model_path))) {}

const std::string& TranscriptionService::model() const { return state_->model; }

fs::path TranscriptionService::model_path() const {
  std::lock_guard lock(state_->settings_mutex);
  return state_->model_path;
}

void TranscriptionService::set_verbose(bool verbose) {
  std::lock_guard lock(state_->settings_mutex);
  state_->verbose = verbose;
}

bool TranscriptionService::verbose() const {
  std::lock_guard lock(state_->settings_mutex);
  return state_->verbose;
}

void TranscriptionService::set_timings(const EngineTimings& timings) {
  std::lock_guard lock(state_->settings_mutex);
  state_->timings = timings;
}

EngineTimings TranscriptionService::timings() const {
  std::lock_guard lock(state_->settings_mutex);
  return state_->timings;
}

void TranscriptionService::set_locations(const EngineLocations& locations) {
  std::lock_guard lock(state_->settings_mutex);
  state_->locations = locations;
}

EngineLocations TranscriptionService::locations() const {
  std::lock_guard lock(state_->settings_mutex);
  return state_->locations;
}

void TranscriptionService::set_model_events(ModelEvents events) {
  std::lock_guard lock(state_->settings_mutex);
  state_->model_events = std::move(events);
}

ModelEvents TranscriptionService::model_events() const {
  std::lock_guard lock(state_->settings_mutex);
  return state_->model_events;
}

TranscriptionService speech_engine_handle(std::string model, fs::path model_path) {
  return TranscriptionService(std::move(model), std::move(model_path));
}

std::string describe_last_gpu_attempt(std::optional<Clock::duration> elapsed) {
  if (!elapsed) return "never in this process";
  return fmt::format("{:.0f}s ago", std::chrono::duration<double>(*elapsed).count());
}

Result<fs::path> bundled_engine_path() {
  if (const char* env = std::getenv("LV_MURMEL_PATH"); env && *env) {
    fs::path path(env);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return fail(fmt::format("murmel not found at {} (LV_MURMEL_PATH)", env));
    LV_INFO(logger(), "Using murmel from LV_MURMEL_PATH: {}", path.string());
    return path;
  }
  auto exe = platform::current_executable();
  if (!exe) return fail("Failed to get executable path: cannot read /proc/self/exe");
  if (!exe->has_parent_path()) return fail("No parent directory for executable");
  fs::path folder = exe->parent_path();
  if (auto found = utils::executable_name_candidates(folder, "murmel")) {
    LV_INFO(logger(), "Using bundled murmel from: {}", found->string());
    return *found;
  }
  std::string message = fmt::format("Bundled murmel not found beside the executable in {}", folder.string());
  LV_ERROR(logger(), "{}", message);
  return fail(std::move(message));
}

// --- readiness ---

namespace {

Result<std::unique_ptr<EngineServer>> start_engine(const fs::path& program, const std::optional<fs::path>& ffmpeg,
                                                   bool no_gpu, bool verbose, const EngineTimings& timings) {
  SpawnOptions options;
  options.ffmpeg = ffmpeg;
  options.no_gpu = no_gpu;
  options.verbose = verbose;
  options.ready_timeout = timings.ready_timeout;
  options.stderr_excerpt_wait = timings.stderr_excerpt_wait;
  return EngineServer::spawn(program, options);
}

// Whether the live engine in the slot can be used as it is; recycles an engine on the
// processor fallback once the GPU retry is due and nothing transcribes.
enum class SlotVerdict { reuse, start_new };

SlotVerdict inspect_slot(TranscriptionService::State& state, const EngineTimings& timings) {
  std::shared_ptr<EngineServer> engine = state.engine_copy();
  if (!engine) return SlotVerdict::start_new;
  if (!engine->is_alive()) {
    LV_WARN(logger(), "Murmel process was initialized but is no longer alive, reinitializing...");
    auto taken = state.clear_if(engine);
    engine.reset();
    taken.reset();  // its stop runs here, outside the slot's lock
    return SlotVerdict::start_new;
  }
  const bool cpu_only = load_switches().cpu_only;
  const auto elapsed = state.gpu_clock.since_last_gpu_attempt();
  const bool retry_due = !elapsed || std::chrono::duration_cast<std::chrono::seconds>(*elapsed) >= timings.gpu_retry_interval;
  if (cpu_only || !engine->no_gpu() || !retry_due) {
    LV_INFO(logger(), "Murmel process already initialized and alive");
    return SlotVerdict::reuse;
  }
  PermitGuard permit;
  if (!permit.try_take()) {
    LV_DEBUG(logger(), "Murmel is on the CPU fallback but a transcription is in flight; deferring the Metal retry");
    return SlotVerdict::reuse;
  }
  LV_WARN(logger(), "Murmel is running on the CPU fallback (last GPU attempt: {}); recycling it to retry Metal",
          describe_last_gpu_attempt(elapsed));
  auto taken = state.clear_if(engine);
  engine.reset();
  taken.reset();
  return SlotVerdict::start_new;
}

// Fetches the model file when the stored path is empty or the installed check says no.
Result<fs::path> ready_model_path(TranscriptionService::State& state, const ModelEvents& events) {
  fs::path stored;
  {
    std::lock_guard lock(state.settings_mutex);
    stored = state.model_path;
  }
  bool present = false;
  if (!stored.empty()) {
    auto installed = config::is_whisper_model_installed(state.model);
    present = installed && *installed;
  }
  if (!present) {
    LV_INFO(logger(), "Whisper model not found at: {}, attempting auto-download...", stored.string());
    auto fetched = download_model_under_lock(state.model, events);
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    {
      std::lock_guard lock(state.settings_mutex);
      state.model_path = *fetched;
    }
    LV_INFO(logger(), "Model {} ready at: {}", state.model, fetched->string());
    stored = *fetched;
  }
  if (!text::is_valid_utf8(stored.native())) return fail("Invalid model path");
  return stored;
}

}  // namespace

Result<void> ensure_engine_ready(const TranscriptionService& service) {
  auto& state = *service.state();
  const EngineTimings timings = service.timings();
  const EngineLocations locations = service.locations();
  const bool verbose = service.verbose();

  if (inspect_slot(state, timings) == SlotVerdict::reuse) return {};

  LV_ASSIGN_OR_RETURN(fs::path model_path, ready_model_path(state, service.model_events()), "");
  const std::string model_text = model_path.string();

  fs::path program;
  if (locations.engine_program) {
    program = *locations.engine_program;
  } else {
    LV_ASSIGN_OR_RETURN(program, bundled_engine_path(), "");
  }
  LV_INFO(logger(), "Using murmel binary at: {}", program.string());

  std::optional<fs::path> ffmpeg = locations.ffmpeg_program;
  if (!ffmpeg) {
    if (auto found = bundled_ffmpeg_path()) ffmpeg = *found;
  }

  const Switches switches = load_switches();
  std::unique_ptr<EngineServer> engine;
  std::optional<std::string> gpu_error;
  if (switches.cpu_only) {
    LV_INFO(logger(), "CPU-only transcription enabled; skipping GPU attempt");
    LV_ASSIGN_OR_RETURN(engine, start_engine(program, ffmpeg, true, verbose, timings), "");
    if (auto loaded = engine->request_model_load(model_text, timings.load_retry_delay); !loaded) {
      engine.reset();
      return fail(fmt::format("Failed to load model in CPU-only mode: {}", loaded.error().display()));
    }
    LV_INFO(logger(), "Murmel model loaded successfully (CPU-only by config)");
  } else {
    state.gpu_clock.record_gpu_attempt();
    LV_ASSIGN_OR_RETURN(engine, start_engine(program, ffmpeg, false, verbose, timings), "");
    if (auto loaded = engine->request_model_load(model_text, timings.load_retry_delay); loaded) {
      LV_INFO(logger(), "Murmel model loaded successfully with GPU");
    } else {
      const std::string e = loaded.error().display();
      engine.reset();
      if (switches.gpu_only) {
        return fail(fmt::format(
            "GPU-only transcription is enabled but murmel failed to load the model with GPU: {}. Disable "
            "'GPU-only transcription' in Settings to allow CPU fallback.",
            e));
      }
      LV_WARN(logger(), "Failed to load model with GPU: {}. Retrying without GPU...", e);
      LV_ASSIGN_OR_RETURN(engine, start_engine(program, ffmpeg, true, verbose, timings), "");
      if (auto again = engine->request_model_load(model_text, timings.load_retry_delay); !again) {
        engine.reset();
        return fail(fmt::format("Failed to load model even without GPU: {}", again.error().display()));
      }
      LV_INFO(logger(), "Murmel model loaded successfully without GPU (CPU-only fallback)");
      gpu_error = e;
    }
  }

  std::shared_ptr<EngineServer> replaced;
  {
    std::lock_guard lock(state.engine_mutex);
    replaced = std::exchange(state.engine, std::shared_ptr<EngineServer>(std::move(engine)));
    state.gpu_error = std::move(gpu_error);
  }
  replaced.reset();  // an engine another caller stored meanwhile is stopped here
  return {};
}

bool engine_is_running(const TranscriptionService& service) {
  auto engine = service.state()->engine_copy();
  return engine && engine->is_alive();
}

void reset_engine(const TranscriptionService& service) {
  std::shared_ptr<EngineServer> taken;
  {
    std::lock_guard lock(service.state()->engine_mutex);
    taken = std::exchange(service.state()->engine, nullptr);
    service.state()->gpu_error.reset();
  }
  if (!taken) return;
  LV_INFO(logger(), "Resetting Murmel process (killing for fresh recreation)");
  taken.reset();
}

void reset_speech_engine(const TranscriptionService& service) {
  std::thread([service] { reset_engine(service); }).detach();
}

// --- backend report ---

namespace {

WhisperBackend gpu_backend_of_build() {
#if defined(__APPLE__)
  return WhisperBackend::Metal;
#elif defined(__x86_64__) || defined(_M_X64)
  return WhisperBackend::Vulkan;
#else
  return WhisperBackend::CpuBuild;
#endif
}

struct SlotLook {
  std::shared_ptr<EngineServer> engine;
  std::optional<std::string> gpu_error;
};

// The slot without waiting; none while another task holds it.
std::optional<SlotLook> look_at_slot(const TranscriptionService& service) {
  auto& state = *service.state();
  std::unique_lock lock(state.engine_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return SlotLook{state.engine, state.gpu_error};
}

std::optional<WhisperBackend> backend_of(const std::shared_ptr<EngineServer>& engine) {
  if (!engine) return std::nullopt;
  if (!engine->no_gpu()) return gpu_backend_of_build();
  auto config = services::load_app_config();
  if (config && config->cpu_only_transcription) return WhisperBackend::CpuByConfig;
  return WhisperBackend::CpuFallback;
}

}  // namespace

std::optional<WhisperBackend> current_whisper_backend(const TranscriptionService* service) {
  if (!service) return std::nullopt;
  auto look = look_at_slot(*service);
  if (!look) return std::nullopt;
  return backend_of(look->engine);
}

SpeechBackendReport speech_backend_report(const TranscriptionService* service) {
  SpeechBackendReport report;
  report.last_gpu_attempt = describe_last_gpu_attempt(std::nullopt);
  if (!service) return report;
  report.last_gpu_attempt = describe_last_gpu_attempt(service->state()->gpu_clock.since_last_gpu_attempt());
  auto look = look_at_slot(*service);
  if (!look) return report;
  report.backend = backend_of(look->engine);
  report.reason = backend_reason_text(report.backend);
  if (report.backend == WhisperBackend::CpuFallback) report.gpu_error = look->gpu_error;
  return report;
}

// --- transcription ---

namespace {

struct Request {
  std::string file_path;
  std::string language;
  std::optional<std::string> prompt;
  std::int32_t beam_size = 5;
  std::int32_t n_threads = 2;
  bool translate = false;
};

std::vector<engine_http::FormField> form_fields(const Request& request) {
  std::vector<engine_http::FormField> fields;
  fields.push_back({"stream", "true"});
  if (!request.language.empty()) fields.push_back({"language", request.language});
  if (request.translate) fields.push_back({"translate", "true"});
  if (request.n_threads >= 1) fields.push_back({"n_threads", std::to_string(request.n_threads)});
  if (request.beam_size >= 1) {
    fields.push_back({"beam_size", std::to_string(request.beam_size)});
    fields.push_back({"sampling_strategy", "beam_search"});
  }
  if (request.prompt && !request.prompt->empty()) fields.push_back({"prompt", *request.prompt});
  return fields;
}

// The outcome of one attempt.
struct AttemptState {
  std::vector<TranscriptSegment> segments;
  std::string partial;
  std::uint64_t count = 0;
  std::optional<std::string> result_text;
  std::optional<double> latest_end;
  double last_logged_end = 0;
};

enum class StreamEnd { finished, preempted, stall, retry };

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

TranscribeOutcome transcribe_with_engine(const fs::path& audio_path, const TranscriptionService& service,
                                         const std::optional<std::string>& language, bool translate,
                                         PreemptFlag preempt, ProgressCallback on_progress) {
  auto& state = *service.state();
  if (auto ready = ensure_engine_ready(service); !ready) return std::unexpected(TranscribeError::failed(ready.error().display()));

  const EngineTimings timings = service.timings();
  const EngineLocations locations = service.locations();

  // One transcription at a time in the process; a preemption while waiting ends the wait.
  PermitGuard permit;
  while (!permit.take_for(timings.check_interval)) {
    if (preempted(preempt)) {
      LV_INFO(logger(), "Transcription aborted (preempted)");
      return std::unexpected(TranscribeError::preempted());
    }
  }

  LV_INFO(logger(), "Transcribing file: {} (language: {}, translate: {})", audio_path.string(),
          language ? fmt::format("Some(\"{}\")", *language) : std::string("None"), translate);

  Request request;
  request.file_path = text::path_text(audio_path);
  request.language = language && !language->empty() ? *language : std::string("auto");
  if (auto config = services::load_app_config(); config && !config->whisper_initial_prompt.empty())
    request.prompt = config->whisper_initial_prompt;
  request.n_threads = whisper_thread_count();
  request.translate = translate;
  const auto started = Clock::now();

  const std::string file_name = audio_path.has_filename() ? text::path_text(audio_path.filename()) : std::string();
  auto stop = [&preempt] { return preempted(preempt); };
  auto preempted_outcome = [] {
    LV_INFO(logger(), "Transcription aborted (preempted)");
    return std::unexpected(TranscribeError::preempted());
  };

  int retries = 0;
  AttemptState attempt;
  std::shared_ptr<EngineServer> engine;
  while (true) {
    attempt = AttemptState{};
    engine = state.engine_copy();
    if (!engine) return std::unexpected(TranscribeError::failed("Murmel not initialized"));
    LV_INFO(logger(), "Sending transcription request to Murmel...");

    // A failure of the sending steps is classified; a Stalled verdict also drops the
    // engine so the next readiness check starts a fresh one.
    auto sending_failure = [&](std::string message) {
      TranscribeError error = classify_scribbet_error(std::move(message), audio_path);
      if (error.kind == TranscribeError::Kind::Stalled) {
        auto taken = state.clear_if(engine);
        engine.reset();
        taken.reset();
      }
      return std::unexpected(std::move(error));
    };

    FileDescriptor file(::open(audio_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return sending_failure(fmt::format("Failed to open audio file: {}", os_error_text(errno)));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
      return sending_failure(fmt::format("Failed to read file metadata: {}", os_error_text(errno)));
    if (S_ISDIR(st.st_mode))
      return sending_failure(fmt::format("Failed to open audio file: {}", os_error_text(EISDIR)));

    engine_http::UploadFile upload{file.get(), static_cast<std::uint64_t>(st.st_size), "file", file_name,
                                   "application/octet-stream"};
    engine_http::Exchange exchange(stop, timings.check_interval);
    auto send_deadline = Clock::now() + timings.stall_timeout;
    auto sent = exchange.post_multipart(engine->port(), "/v1/audio/transcriptions", upload, form_fields(request),
                                        send_deadline);
    if (sent && *sent == engine_http::Wait::ready) sent = exchange.read_head(send_deadline);
    if (!sent) return sending_failure(fmt::format("Failed to send transcribe request to murmel: {}", sent.error().display()));
    if (*sent == engine_http::Wait::stopped) return preempted_outcome();
    if (*sent == engine_http::Wait::timeout)
      return sending_failure("Failed to send transcribe request to murmel: operation timed out");
    if (exchange.status() < 200 || exchange.status() > 299) {
      std::string body = exchange.read_rest(Clock::now() + std::chrono::seconds(10));
      return sending_failure(fmt::format("Murmel transcribe failed: {}", body));
    }
    LV_INFO(logger(), "Murmel response stream started, reading NDJSON events...");

    EventDecoder decoder;
    auto deadline = Clock::now() + timings.stall_timeout;
    std::optional<TranscribeError> failure;
    std::optional<std::string> stream_error;
    StreamEnd end = StreamEnd::finished;

    auto handle = [&](const MurmelEvent& event) -> bool {  // false: stop reading with `failure`
      if (auto* p = std::get_if<murmel_event::Progress>(&event)) {
        LV_DEBUG(logger(), "Murmel progress: {}%", p->progress);
        if (on_progress) {
          TranscriptionProgress progress;
          progress.transcribed_secs = attempt.latest_end;
          progress.partial_text = attempt.partial;
          progress.segment_count = attempt.count;
          progress.progress = static_cast<float>(p->progress) / 100.0f;
          on_progress(progress);
        }
      } else if (auto* s = std::get_if<murmel_event::Segment>(&event)) {
        attempt.count += 1;
        attempt.segments.push_back({s->text, s->start, s->end});
        attempt.latest_end = s->end;
        if (attempt.count == 1) {
          LV_INFO(logger(), "First segment received from Murmel (end={:.1f}s)", s->end);
          attempt.last_logged_end = s->end;
        } else if (s->end - attempt.last_logged_end >= 60.0) {
          LV_INFO(logger(), "Transcribing\u2026 {:.0f}s of audio done ({} segments)", s->end, attempt.count);
          attempt.last_logged_end = s->end;
        }
        attempt.partial += s->text;
        if (on_progress) {
          TranscriptionProgress progress;
          progress.transcribed_secs = s->end;
          progress.segment_text = s->text;
          progress.partial_text = attempt.partial;
          progress.segment_count = attempt.count;
          progress.progress = 0;
          on_progress(progress);
        }
        LV_DEBUG(logger(), "Segment {}: {}", attempt.count, text::trim_white_space(s->text));
      } else if (auto* r = std::get_if<murmel_event::Result>(&event)) {
        attempt.result_text = r->text;
      } else if (auto* e = std::get_if<murmel_event::Error>(&event)) {
        LV_ERROR(logger(), "Murmel transcription error: {}", e->message);
        failure = TranscribeError::failed(fmt::format("Murmel error: {}", e->message));
        return false;
      }
      return true;
    };

    std::string piece;
    bool reading = true;
    if (preempted(preempt)) {
      end = StreamEnd::preempted;
      reading = false;
    }
    while (reading) {
      auto got = exchange.read_body(piece, deadline);
      if (!got) {
        stream_error = fmt::format("Error reading murmel stream chunk: {}", got.error().display());
        break;
      }
      std::vector<MurmelEvent> events;
      switch (*got) {
        case engine_http::Exchange::Body::timeout:
          LV_WARN(logger(), "Transcription stalled \u2014 no progress from murmel for {}s",
                  std::chrono::duration_cast<std::chrono::seconds>(timings.stall_timeout).count());
          end = StreamEnd::stall;
          reading = false;
          continue;
        case engine_http::Exchange::Body::stopped:
          end = StreamEnd::preempted;
          reading = false;
          continue;
        case engine_http::Exchange::Body::end:
          events = decoder.finish();
          reading = false;
          break;
        case engine_http::Exchange::Body::data:
          events = decoder.feed(piece);
          break;
      }
      for (const auto& event : events) {
        deadline = Clock::now() + timings.stall_timeout;  // the watchdog counts from the last item
        if (!handle(event)) break;
        if (preempted(preempt)) {
          end = StreamEnd::preempted;
          break;
        }
      }
      if (failure || end == StreamEnd::preempted) break;
      if (!reading) end = StreamEnd::finished;
    }
    exchange.close();

    if (failure) return std::unexpected(std::move(*failure));
    if (end == StreamEnd::preempted) return preempted_outcome();
    if (end == StreamEnd::stall) return std::unexpected(TranscribeError::timeout());
    if (stream_error) {
      if (attempt.count == 0 && retries <= 1 && is_transient_transport_error(*stream_error)) {
        ++retries;
        LV_WARN(logger(), "Murmel stream error on attempt {} (retrying): {}", retries, *stream_error);
        std::this_thread::sleep_for(timings.stream_retry_delay * (1 << std::min(retries - 1, 3)));
        continue;
      }
      LV_ERROR(logger(), "Murmel stream error: {}", *stream_error);
      return std::unexpected(TranscribeError::failed(fmt::format("Murmel stream error: {}", *stream_error)));
    }
    break;
  }

  std::string transcript;
  if (!attempt.partial.empty()) {
    transcript = attempt.partial;
  } else if (attempt.result_text) {
    transcript = *attempt.result_text;
  } else {
    return std::unexpected(TranscribeError::failed("No segments found in transcription"));
  }

  // The engine reports the language on its standard error, which another thread reads:
  // give that line a moment to arrive when a detection was asked for.
  if (service.verbose() || request.language == "auto") {
    for (int i = 0; i < 10 && !engine->language_was_detected(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::optional<std::string> detected = engine->detected_language();
  const std::string backend = engine->no_gpu() ? "cpu" : "vulkan";
  engine.reset();
  if (detected) LV_INFO(logger(), "Detected language from Murmel: {}", *detected);
  LV_INFO(logger(), "Transcription complete: {} chars from {} segments", transcript.size(), attempt.count);

  workers::TranscriptionStatsInput stats;
  stats.model = service.model();
  stats.backend = backend;
  stats.n_threads = whisper_thread_count();
  stats.beam_size = 5;
  stats.language = request.language;
  stats.detected_language = detected;
  stats.audio_duration_secs = attempt.latest_end.value_or(0.0);
  stats.transcribe_secs = std::chrono::duration<double>(Clock::now() - started).count();
  stats.text_chars = transcript.size();
  stats.segment_count = attempt.count;
  if (locations.stats_folder) {
    workers::append_transcription_stats(stats, *locations.stats_folder);
  } else {
    workers::append_transcription_stats(stats);
  }

  TranscriptionResult result;
  result.text = std::move(transcript);
  result.segments = std::move(attempt.segments);
  result.language = std::move(detected);
  result.duration = attempt.latest_end;
  return result;
}

}  // namespace lumvale::integrations
