// The daemon's shared state: one record that the HTTP routes, the background tasks and
// the start-up steps share for the life of the process. It is built once, before the
// HTTP server starts, and held by std::shared_ptr; it is never moved or replaced.
// Each part that changes later sits behind its own lock or is an atomic, so holders
// only ever need the shared pointer.
//
// Locking: the slots filled later (registry, scheduler, sidecars, ...) are
// reader-writer locks; take one at a time, copy what you need out, and release it
// before any I/O, child process, HTTP call or event emission.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core-lib/daemon/daemon_helpers.h"
#include "core-lib/daemon/event_bus.h"
#include "core/error.h"

namespace lumvale::services {
class RegistryIndex;
}
// Handles owned by subsystems that fill their slots after start-up; the state only
// holds them.
namespace lumvale::workers {
class GpuSchedulerHandle;  // the GPU scheduler's queue and current job
}
namespace lumvale::integrations {
class OllamaSidecar;         // the local model server this daemon started
class LantrelSidecar;        // the on-device model server
class TranscriptionService;  // the speech side
}  // namespace lumvale::integrations

namespace lumvale::daemon {

// A value behind a reader-writer lock: many readers at once, one writer alone.
template <class T>
class RwSlot {
 public:
  RwSlot() = default;
  explicit RwSlot(T value) : value_(std::move(value)) {}

  // A copy of the value, under the read side.
  T get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  // Replaces the value, under the write side.
  void set(T value) {
    T old;
    {
      std::unique_lock lock(mutex_);
      old = std::exchange(value_, std::move(value));
    }
  }
  // Runs `f(const T&)` under the read side; for work that must hold the lock.
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  // Runs `f(T&)` under the write side.
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

// A value behind a plain mutex, held only for a copy or a store.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// A wake-up that is never lost: notify() wakes one waiter, or, with nobody waiting,
// leaves one wake-up pending for the next wait (at most one is kept).
class WakeSignal {
 public:
  void notify();
  // Takes the pending wake-up or waits for one. True when woken; false when the time
  // ran out or `stop` was requested.
  bool wait_for(std::chrono::milliseconds timeout, std::stop_token stop = {});
  // Waits until woken or stopped; true when woken.
  bool wait(std::stop_token stop);

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

// The Voice Memos live-capture watch and whether it is on, started and stopped by the
// voice-memo watch routes.
struct RecordingWatch {
  Locked<LiveRecordingState> watch{live_recording_state()};
  std::atomic<bool> active{false};
};

// One finished GPU job, as the GPU scheduler records it (newest first in
// `recent_completions`).
struct GpuCompletion {
  std::string work_type;
  std::string model_name;
  std::string asset_path;
  std::string completed_at;
  std::uint64_t wall_ms = 0;
  std::string outcome;  // "success", "skipped" or "failed"
  std::optional<std::string> reason;
  std::optional<std::string> preview;
  std::optional<std::string> photo_uuid;
  std::optional<std::string> media_type;
};

// Finished GPU jobs since start, by outcome.
struct GpuTallies {
  std::atomic<std::uint64_t> success{0};
  std::atomic<std::uint64_t> skipped{0};
  std::atomic<std::uint64_t> failed{0};
};

struct LastUnload {
  std::uint64_t at = 0;  // Unix seconds
  std::string reason;
};

inline constexpr std::string_view kStartingStage = "Starting…";
inline constexpr std::string_view kFdaTokenFileName = ".fda-token";

// Whole seconds since the Unix epoch; 0 when the clock reads before 1970.
std::uint64_t unix_seconds_now();

struct DaemonState {
  // The daemon builds it through new_daemon_shared_state; tests may build one directly
  // (no hub installed, no token file written).
  DaemonState(std::shared_ptr<EventBus> events, std::shared_ptr<EventEmitter> emitter, std::string fda_token);
  DaemonState(const DaemonState&) = delete;
  DaemonState& operator=(const DaemonState&) = delete;

  // Per-process token for the photo-library exploration calls (also in `.fda-token`).
  const std::string fda_token;

  // The open registry index; filled at the end of the start-up registry step.
  RwSlot<std::shared_ptr<services::RegistryIndex>> registry;

  // The event bus (1024 slots) and the same bus as a one-operation emitter.
  const std::shared_ptr<EventBus> events;
  const std::shared_ptr<EventEmitter> emitter;

  // Raised right after `preempt_requested` is set, so the running transcription
  // notices at once. Shared so the workers' context can hold them on their own.
  const std::shared_ptr<WakeSignal> preempt_signal = std::make_shared<WakeSignal>();
  const std::shared_ptr<std::atomic<bool>> preempt_requested = std::make_shared<std::atomic<bool>>(false);
  // Wakes the whisper scanner when a new recording was filed (media watcher, uploads,
  // imports), so it is queued without waiting for the scanner's next pass.
  const std::shared_ptr<WakeSignal> processing_wakeup = std::make_shared<WakeSignal>();
  // Reported by /status and /health; the idle watcher counts it as work in flight.
  const std::shared_ptr<std::atomic<bool>> transcription_active = std::make_shared<std::atomic<bool>>(false);

  const std::shared_ptr<RecordingWatch> recording_watch = std::make_shared<RecordingWatch>();

  // Names of the started workers.
  Locked<std::vector<std::string>> worker_names;

  RwSlot<std::shared_ptr<workers::GpuSchedulerHandle>> gpu_scheduler;
  RwSlot<std::shared_ptr<integrations::OllamaSidecar>> ollama_sidecar;
  RwSlot<std::shared_ptr<integrations::LantrelSidecar>> lantrel_sidecar;

  // Unix seconds. Last use of the local models (construction time at first), and a
  // hold on them while it lies in the future.
  std::atomic<std::uint64_t> local_model_last_used;
  std::atomic<std::uint64_t> local_model_held_until{0};
  Locked<std::optional<LastUnload>> last_unload;
  std::atomic<bool> unloaded_by_daemon{false};

  // Newest first; the scheduler keeps at most 30.
  RwSlot<std::vector<GpuCompletion>> recent_completions;
  GpuTallies gpu_tallies;

  // Why the caption circuit breaker opened; meaningful only while vlm_circuit_open.
  RwSlot<std::optional<std::string>> vlm_circuit_reason;

  RwSlot<std::shared_ptr<integrations::TranscriptionService>> transcription_service;

  // Unix seconds, written by the GPU scheduler loop on every pass.
  std::atomic<std::uint64_t> heartbeat;

  std::atomic<bool> workers_running{false};
  // Only ever goes from false to true.
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> lantrel_warming{false};
  std::atomic<bool> vlm_circuit_open{false};

  // The start-up stage /status reports: "Starting…", then the registry step's texts,
  // then none.
  void set_startup_stage(std::optional<std::string> stage);
  std::optional<std::string> startup_stage() const;

  // Live subscribers of `events` (open /progress streams and other listeners).
  std::size_t event_subscriber_count() const;

  // The age of `heartbeat` in seconds (0 when the clock reads earlier).
  std::uint64_t heartbeat_age_secs() const;

 private:
  RwSlot<std::optional<std::string>> startup_stage_{std::string(kStartingStage)};
};

// Builds the state: the event bus, its emitter, a sender of the same bus installed as
// the process-wide hub (an earlier hub stays), the FDA token (written to `.fda-token`
// in `app_temp_folder`, the program's private temporary folder; a failed write, such
// as a refused folder, is only logged), then the rest. Never fails.
std::shared_ptr<DaemonState> new_daemon_shared_state(const std::filesystem::path& app_temp_folder);

// The current time as decimal nanoseconds since the Unix epoch ("0" before 1970).
std::string make_fda_token();
// Writes `token` to `.fda-token` (mode 0600) in `folder`, replacing the file of an
// earlier run. The folder is created 0700 when missing; one that is a link, another
// user's, or open to group or others is refused and nothing is written.
Result<std::filesystem::path> write_fda_token(const std::filesystem::path& folder, std::string_view token);

// The folder the fresh-install bootstrap refused to use (it exists and is not one of
// the program's vaults); /status reports it. Process-wide.
void set_declined_vault_folder(std::string folder);
std::optional<std::string> declined_vault_folder();

}  // namespace lumvale::daemon
