// The GPU job queue: the one process-wide priority queue of heavy local-model jobs
// (speech-to-text, captions, triage). Scanners, routes and services put jobs in; the
// GPU scheduler loop is its only consumer and runs one job at a time.
//
// Pick order: higher priority first; then an item with a capture time before one
// without, the newer time first; then the item enqueued earlier. A loaded model is
// kept busy: up to ten picks in a row may take a waiting job for the model of the
// previous pick ahead of the plain order, except that an Immediate item always wins.
//
// Preemption: the queue holds the flag a running transcription watches. When an
// Immediate job is enqueued while a lower-priority transcription runs, the flag is
// set (and the preemption signal raised) so that the running transcription stops and
// the Immediate job runs next. The flag is cleared whenever a transcription job is
// picked, so a stale request never stops the next one.
//
// Locking: one mutex guards the queue; it is held for one operation only, never
// while a job runs, and the wake-up is given after it is released.
#pragma once

#include <atomic>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lumvale::daemon {
struct DaemonState;
struct GpuCompletion;
class WakeSignal;
}  // namespace lumvale::daemon

namespace lumvale::workers {

// --- job kinds and priorities ---

enum class WorkType : std::uint8_t { whisper = 0, vlm = 1, triage = 2 };
// "whisper", "vlm", "triage".
std::string_view work_type_text(WorkType type);

enum class WorkPriority : std::uint8_t { Low = 0, Normal = 1, High = 2, Immediate = 3 };
// "Low", "Normal", "High", "Immediate".
std::string_view work_priority_text(WorkPriority priority);

// The flag a running transcription watches; setting it asks that transcription to stop.
// The same shared flag the daemon state holds as `preempt_requested`.
using PreemptHandle = std::shared_ptr<std::atomic<bool>>;

// One queued job. `enqueued_at` and `seq` are set by the queue when the job enters it.
struct GpuWorkItem {
  std::optional<std::int64_t> captured_at;  // Unix seconds
  std::string model_name;
  std::filesystem::path asset_path;  // the identity of the job
  std::chrono::steady_clock::time_point enqueued_at{};
  std::uint64_t seq = 0;
  WorkType work_type = WorkType::whisper;
  WorkPriority priority = WorkPriority::Normal;
};

// --- small helpers shared by the scheduler's parts ---

// The pick order: `greater` means picked first (priority, then a known and newer
// capture time, then the smaller `seq`).
std::strong_ordering gpu_work_item_order(const GpuWorkItem& a, const GpuWorkItem& b);

// The first `n` bytes followed by "…" when the text is longer than `n` bytes; a cut
// inside a multi-byte character moves back to that character's start.
std::string truncate_with_ellipsis(std::string_view text, std::size_t n);

// Whether an error text says the caption backend is not there ("ollama not available"
// or "lantrel not available", ASCII letters compared without case).
bool is_backend_unavailable_error(std::string_view text);

// Why the transcription worker did not finish an item.
struct TranscriptionFailure {
  enum class Kind : std::uint8_t { Preempted, Timeout, NotApplicable, Stalled, NoAccess, Failed };
  Kind kind = Kind::Failed;
  std::string message;  // unused for Preempted and Timeout

  // The debug form: "Preempted", "Timeout", or e.g. `Stalled("no answer")` with the
  // message quoted and escaped.
  std::string text() const;
};

// A text as a quoted debug text: `"` and `\` escaped, \n \r \t \0 as two characters,
// other control characters as \u{hex}, everything printable as it is.
std::string debug_quoted(std::string_view text);

// Whether the transcription of `path` was given up during this run of the daemon
// (the worker's process-wide set of paths it warned about; it only ever grows).
bool transcription_already_failed(const std::filesystem::path& path);

// Splits `path` at every '/' and '\' and says whether a segment equals `word` exactly.
bool path_has_component(std::string_view path, std::string_view word);

// --- records the HTTP views reply with ---

struct GpuQueueStats {
  std::optional<std::string> currently_processing;
  std::uint64_t queue_size = 0;
  std::uint64_t whisper_pending = 0;
  std::uint64_t vlm_pending = 0;
  std::uint64_t triage_pending = 0;
  std::uint64_t items_processed_session = 0;
  std::uint64_t whisper_voice_pending = 0;
  std::uint64_t whisper_video_pending = 0;
};

struct QueueSnapshotItem {
  std::string asset_path;
  std::string work_type;
  std::string priority;
  std::uint64_t enqueued_at_ago_ms = 0;
  std::string model_name;
};

// Compact JSON of the records (keys as the records name them).
std::string queue_snapshot_item_json(const QueueSnapshotItem& item);
std::string gpu_completion_json(const daemon::GpuCompletion& completion);

QueueSnapshotItem to_snapshot_item(const GpuWorkItem& item, std::chrono::steady_clock::time_point now);

// Counts the outcome ("success", "skipped", "failed"; anything else nowhere) and keeps
// the completion at the front of `recent_completions`, at most 30 of them.
void record_gpu_completion(daemon::DaemonState& state, daemon::GpuCompletion completion);

// --- the queue ---

// Held by std::shared_ptr (`GpuScheduler`); copies of the pointer share the queue.
class GpuSchedulerHandle {
 public:
  // `preempt` is the flag running transcriptions watch (a fresh one when null);
  // `preempt_signal`, when given, is raised right after the flag is set.
  explicit GpuSchedulerHandle(PreemptHandle preempt = nullptr,
                              std::shared_ptr<daemon::WakeSignal> preempt_signal = nullptr);
  GpuSchedulerHandle(const GpuSchedulerHandle&) = delete;
  GpuSchedulerHandle& operator=(const GpuSchedulerHandle&) = delete;

  // Adds a job (no duplicate check: callers ask is_queued first) and wakes the loop.
  // An Immediate job that arrives while a lower-priority transcription runs asks that
  // transcription to stop.
  void enqueue(std::optional<std::int64_t> captured_at, std::string model_name, std::filesystem::path asset_path,
               WorkType work_type, WorkPriority priority);
  void enqueue_immediate(std::optional<std::int64_t> captured_at, std::string model_name,
                         std::filesystem::path asset_path, WorkType work_type);

  // Whether a waiting job has this path (compared component by component, '/' and '\'
  // alike; the running job is not looked at).
  bool is_queued(const std::filesystem::path& path) const;

  // Returns at once when jobs wait; otherwise waits for one wake-up (a wake-up given
  // while nobody waited counts). False when `stop` was requested.
  bool wait_for_work(std::stop_token stop = {});

  // The next job by the pick rule, recorded as the current one; none when empty.
  std::optional<GpuWorkItem> pop_next();
  bool peek_is_immediate() const;
  // Ends the current job: `current` cleared, one more processed.
  void finish_current();

  GpuQueueStats queue_stats() const;
  // The waiting jobs in pick order, at most `max_count`.
  std::vector<QueueSnapshotItem> queue_snapshot(std::size_t max_count) const;

  // The flag running transcriptions watch.
  const PreemptHandle& preempt_handle() const { return preempt_; }
  // Sets the flag and raises the preemption signal.
  void request_preemption();

  // The most same-model picks in a row (10).
  void set_max_model_streak(std::uint32_t max);

 private:
  struct CurrentJob {
    WorkType work_type;
    WorkPriority priority;
  };
  struct HeapLess {
    bool operator()(const GpuWorkItem& a, const GpuWorkItem& b) const { return gpu_work_item_order(a, b) < 0; }
  };

  GpuWorkItem take_at_locked(std::size_t index);
  void start_locked(const GpuWorkItem& item);

  const PreemptHandle preempt_;
  const std::shared_ptr<daemon::WakeSignal> preempt_signal_;

  mutable std::mutex mutex_;
  std::vector<GpuWorkItem> heap_;  // a max-heap in pick order
  std::unordered_map<std::string, std::uint32_t> queued_keys_;  // path key -> waiting jobs
  std::optional<std::string> current_;
  std::optional<CurrentJob> current_job_;
  std::optional<std::string> last_model_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t processed_ = 0;
  std::uint32_t model_streak_ = 0;
  std::uint32_t max_model_streak_ = 10;
  // Notify-one with a stored wake-up, given after the queue mutex is released.
  const std::shared_ptr<daemon::WakeSignal> wake_;
};

using GpuScheduler = std::shared_ptr<GpuSchedulerHandle>;

GpuScheduler new_gpu_scheduler(PreemptHandle preempt = nullptr,
                               std::shared_ptr<daemon::WakeSignal> preempt_signal = nullptr);

// The two queue calls the transcription side uses.
// Enqueues `job` (its `enqueued_at` and `seq` are set by the queue) and wakes the loop.
void enqueue_gpu_job(GpuSchedulerHandle& scheduler, GpuWorkItem job);
// Whether a waiting job has the same path.
bool gpu_queue_contains(const GpuSchedulerHandle& scheduler, const std::filesystem::path& path);

// The comparison key of `is_queued`: equal keys for paths that name the same thing.
std::string queue_path_key(std::string_view path);

// --- pending-list orders ---

// One entry of a folder scan's pending-audio list.
struct PendingAudioEntry {
  std::filesystem::path path;
  bool app_recorded = false;
  bool not_voice_memo = false;
  std::string sort_text;  // RFC 3339, "1970-01-01T00:00:00Z" when unknown
};
// 0 app-recorded; 1 under a "media" folder; 2 other voice memo; 3 the rest.
int pending_audio_rank(const PendingAudioEntry& entry);
// Stable: rank, then the greater sort text first.
void sort_pending_audio(std::vector<PendingAudioEntry>& entries);

struct PendingPictureEntry {
  std::filesystem::path path;
  std::string sort_text;
};
// Stable: under a "media" folder first, then the greater sort text first.
void sort_pending_pictures(std::vector<PendingPictureEntry>& entries);

}  // namespace lumvale::workers
