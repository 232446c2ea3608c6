// The speech engine child process and the records that cross its boundary: the ready
// line it prints when it listens, the model-load body, and the NDJSON events it streams
// while it transcribes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core-lib/integrations/speech_engine_process.h"

namespace lumvale::integrations {

// --- protocol records ---

struct ReadySignal {
  std::string status;  // read and discarded
  std::uint16_t port = 0;
};

// The line trimmed and read as one JSON object with `status` (string) and `port` (0..65535).
Result<ReadySignal> parse_ready_signal(std::string_view line);

// {"no_gpu":true,"path":...} or {"path":...}.
std::string build_load_model_body(std::string_view model_path, bool no_gpu);

namespace murmel_event {
struct Progress {
  std::int32_t progress = 0;
  bool operator==(const Progress&) const = default;
};
struct Segment {
  double start = 0;
  double end = 0;
  std::optional<std::int32_t> speaker;
  std::string text;
  bool operator==(const Segment&) const = default;
};
struct Result {
  std::string text;
  bool operator==(const Result&) const = default;
};
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};
}  // namespace murmel_event

using MurmelEvent = std::variant<murmel_event::Progress, murmel_event::Segment, murmel_event::Result,
                                 murmel_event::Error>;

// One trimmed line read as a MurmelEvent; unknown keys ignored, a missing or repeated
// key, an unknown `type` or a wrong number kind refused.
Result<MurmelEvent> parse_event(std::string_view line);

// Cuts the engine's response body into events across chunk boundaries. Lines are the
// unit: a line split over several chunks is read once its line break has arrived. An
// unreadable line is logged ("Failed to parse murmel event: {} (line: {})") and skipped.
class EventDecoder {
 public:
  std::vector<MurmelEvent> feed(std::string_view chunk);
  // The body ended: the carried piece, if any, read as the last line.
  std::vector<MurmelEvent> finish();
  const std::string& carried() const { return carry_; }

 private:
  std::string carry_;
};

// --- the engine process ---

struct SpawnOptions {
  std::optional<std::filesystem::path> ffmpeg;  // handed over as MURMEL_FFMPEG_PATH
  bool no_gpu = false;
  bool verbose = false;
  std::chrono::milliseconds ready_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds stderr_excerpt_wait{std::chrono::seconds(2)};
};

// The engine's arguments after the program: "serve", "--port", "0" [, "-v"].
std::vector<std::string> engine_arguments(bool verbose);

// The handle of one running engine. Destroying it stops the engine.
class EngineServer {
 public:
  ~EngineServer();
  EngineServer(const EngineServer&) = delete;
  EngineServer& operator=(const EngineServer&) = delete;

  std::uint16_t port() const { return port_; }
  bool no_gpu() const { return no_gpu_; }
  int pid() const { return child_.pid(); }
  std::string base_url() const;
  bool is_alive();
  // The engine's latest standard error, trimmed.
  std::string stderr_tail() const { return tail_->text(); }
  bool language_was_detected() const { return tail_->mentions_detected_language(); }
  // The language the engine reported; empties the standard-error tail.
  std::optional<std::string> detected_language() { return tail_->take_detected_language(); }

  // POST /v1/models/load, sent up to three times while the engine cannot be reached.
  Result<void> request_model_load(std::string_view model_path,
                                  std::chrono::milliseconds retry_delay = std::chrono::milliseconds(500));

  // Starts the engine and waits for its ready line (at most `ready_timeout`; then the
  // engine is killed and the start fails).
  static Result<std::unique_ptr<EngineServer>> spawn(const std::filesystem::path& program,
                                                     const SpawnOptions& options);

 private:
  EngineServer(EngineChild child, std::uint16_t port, bool no_gpu);

  std::mutex child_mutex_;  // is_alive may be asked from several threads
  EngineChild child_;
  std::shared_ptr<StderrTail> tail_;
  std::uint16_t port_ = 0;
  bool no_gpu_ = false;
  std::shared_ptr<std::atomic<bool>> stopping_;
  std::thread stdout_pump_;
  std::thread stderr_pump_;
};

// Adds "\n\nmurmel stderr: {}" when the tail is not empty.
std::string with_stderr_tail(std::string message, std::string_view tail);

}  // namespace lumvale::integrations
