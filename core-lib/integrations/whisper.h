// The daemon's handle on one speech engine and its model, and the transcription of one
// audio file through it.
//
// A TranscriptionService is cheap to copy: copies share one engine slot, model path and
// GPU-attempt record. Several services may exist (the scheduler, routes, the command
// line each make their own), but transcriptions are serialised process-wide by one
// permit, so two engines never transcribe at once and never compete for the GPU.
//
// Every call here is blocking and runs on the caller's thread. No lock is held across
// an engine start, a model download or an HTTP exchange.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core-lib/integrations/speech_engine_texts.h"
#include "core-lib/integrations/whisper_backend.h"

namespace lumvale::integrations {

class EngineServer;

// One timed piece of the transcript, as the engine sent it.
struct TranscriptSegment {
  std::string text;
  double start = 0;  // seconds from the start of the audio
  double end = 0;
};

// What the progress callback receives while the engine's stream is read.
struct TranscriptionProgress {
  std::optional<double> transcribed_secs;  // end of the latest segment; none before the first
  std::string segment_text;                // the segment just received; empty for a progress event
  std::string partial_text;                // all segment texts so far, joined without separator
  std::uint64_t segment_count = 0;         // segments received so far in this attempt
  float progress = 0;                      // engine percentage / 100 for a progress event; 0 for a segment
};

struct TranscriptionResult {
  std::string text;
  std::vector<TranscriptSegment> segments;
  std::optional<std::string> language;  // the language the engine reported detecting
  std::optional<double> duration;       // end of the last segment; none without segments
};

using TranscribeOutcome = std::expected<TranscriptionResult, TranscribeError>;

// Called on the transcribing thread between two reads of the stream; must not block.
using ProgressCallback = std::function<void(const TranscriptionProgress&)>;
// Set by the scheduler to ask a running transcription to stop; only read here.
using PreemptFlag = std::shared_ptr<std::atomic<bool>>;

// Time limits of the engine. The defaults are the product's; tests shorten them.
struct EngineTimings {
  // An engine that neither announces its port nor exits within this is killed.
  std::chrono::milliseconds ready_timeout{std::chrono::seconds(30)};
  // How long the first standard-error line is awaited after a failed start.
  std::chrono::milliseconds stderr_excerpt_wait{std::chrono::seconds(2)};
  // No stream item for this long ends a transcription with Timeout.
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(600)};
  // How often the preempt flag and the stall deadline are looked at while the engine is silent.
  std::chrono::milliseconds check_interval{std::chrono::milliseconds(200)};
  // An engine on the processor fallback is recycled to retry the GPU after this.
  std::chrono::seconds gpu_retry_interval{600};
  // First wait between model-load attempts (doubled for each attempt made).
  std::chrono::milliseconds load_retry_delay{500};
  // First wait before a request is sent again after a transient stream error.
  std::chrono::milliseconds stream_retry_delay{250};
};

// Where the things the service needs are found. Empty fields take the product's
// defaults: the engine program beside the daemon executable (or LV_MURMEL_PATH when
// set), the ffmpeg lookup, the app's logs folder for the statistics file.
struct EngineLocations {
  std::optional<std::filesystem::path> engine_program;
  std::optional<std::filesystem::path> ffmpeg_program;
  std::optional<std::filesystem::path> stats_folder;
};

// Where "model-download-progress" events go while a missing model is fetched: (event
// name, payload). The daemon passes its event hub; empty drops them.
using ModelEvents = std::function<void(std::string_view name, const nlohmann::json& payload)>;

class TranscriptionService {
 public:
  // An empty engine slot, the given model file path (may be empty: the model is then
  // checked and fetched on first use), no GPU attempt, verbose off.
  TranscriptionService(std::string model, std::filesystem::path model_path);

  const std::string& model() const;
  std::filesystem::path model_path() const;

  // Adds "-v" to the engine's arguments. Set before first use.
  void set_verbose(bool verbose);
  bool verbose() const;

  // Settings shared by all copies. Set before first use.
  void set_timings(const EngineTimings& timings);
  EngineTimings timings() const;
  void set_locations(const EngineLocations& locations);
  EngineLocations locations() const;
  void set_model_events(ModelEvents events);
  ModelEvents model_events() const;

  // Whether two handles are copies of one service.
  bool same_service(const TranscriptionService& other) const { return state_ == other.state_; }

  struct State;
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// A new, not yet started speech engine handle. Never fails.
TranscriptionService speech_engine_handle(std::string model, std::filesystem::path model_path);

// Makes sure the service's engine runs with its model loaded: a live engine is reused,
// a dead one replaced, a missing model fetched, the GPU tried first and the processor
// used when the GPU cannot load the model.
Result<void> ensure_engine_ready(const TranscriptionService& service);

// True when the service's engine child exists and has not exited.
bool engine_is_running(const TranscriptionService& service);

// Stops the service's engine in the background so that the next transcription starts
// a fresh one; returns at once.
void reset_speech_engine(const TranscriptionService& service);
// The same, waiting until the engine has been stopped.
void reset_engine(const TranscriptionService& service);

// Transcribes one audio file. `language` none or empty lets the engine detect it.
// After a success one statistics line is appended.
[[nodiscard]] TranscribeOutcome transcribe_with_engine(const std::filesystem::path& audio_path,
                                                       const TranscriptionService& service,
                                                       const std::optional<std::string>& language, bool translate,
                                                       PreemptFlag preempt = nullptr,
                                                       ProgressCallback on_progress = nullptr);

// Where the engine program is looked for: LV_MURMEL_PATH when set, else "murmel"
// beside the daemon executable.
Result<std::filesystem::path> bundled_engine_path();

// "never in this process", or the whole seconds followed by "s ago".
std::string describe_last_gpu_attempt(std::optional<std::chrono::steady_clock::duration> elapsed);

// --- speech backend report ---

// The backend of the service's engine, without ever waiting: none without a service,
// with an empty slot, or while the slot is busy.
std::optional<WhisperBackend> current_whisper_backend(const TranscriptionService* service);

// What the status reply shows about the speech backend.
struct SpeechBackendReport {
  std::optional<WhisperBackend> backend;
  std::optional<std::string> reason;  // backend_reason_text(backend)
  // The engine's answer when the GPU refused to load the model and the processor
  // fallback was used; none while the last start used the GPU or the configuration.
  std::optional<std::string> gpu_error;
  std::string last_gpu_attempt;  // describe_last_gpu_attempt
};
SpeechBackendReport speech_backend_report(const TranscriptionService* service);

}  // namespace lumvale::integrations
