#include "core-lib/workers/gpu_scheduler.h"

#include <algorithm>
#include <utility>

#include "core-lib/daemon/daemon_state.h"
#include "core-lib/workers/transcription_helpers.h"
#include "core/text/unicode.h"

namespace lumvale::workers {

std::string_view work_type_text(WorkType type) {
  switch (type) {
    case WorkType::whisper: return "whisper";
    case WorkType::vlm: return "vlm";
    case WorkType::triage: return "triage";
  }
  return "whisper";
}

std::string_view work_priority_text(WorkPriority priority) {
  switch (priority) {
    case WorkPriority::Low: return "Low";
    case WorkPriority::Normal: return "Normal";
    case WorkPriority::High: return "High";
    case WorkPriority::Immediate: return "Immediate";
  }
  return "Low";
}

std::strong_ordering gpu_work_item_order(const GpuWorkItem& a, const GpuWorkItem& b) {
  if (auto c = a.priority <=> b.priority; c != 0) return c;
  if (a.captured_at.has_value() != b.captured_at.has_value())
    return a.captured_at.has_value() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (a.captured_at && b.captured_at) {
    if (auto c = *a.captured_at <=> *b.captured_at; c != 0) return c;
  }
  return b.seq <=> a.seq;  // enqueued earlier is picked first
}

std::string truncate_with_ellipsis(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  std::size_t cut = n;
  // Never split a UTF-8 sequence: step back over continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "\xE2\x80\xA6";
  return out;
}

bool is_backend_unavailable_error(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("ollama not available") != std::string::npos ||
         lower.find("lantrel not available") != std::string::npos;
}

namespace {

// One code point of valid UTF-8 at `i`, or none (then the byte is taken alone).
std::optional<std::pair<char32_t, std::size_t>> decode_utf8(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return std::pair{char32_t{c}, std::size_t{1}};
  std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return std::nullopt;
  char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair{cp, len};
}

}  // namespace

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto decoded = decode_utf8(s, i);
    if (!decoded) {
      out += s[i];
      ++i;
      continue;
    }
    auto [cp, len] = *decoded;
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
          static constexpr char kHex[] = "0123456789abcdef";
          std::string hex;
          for (char32_t v = cp; v != 0; v >>= 4) hex.insert(hex.begin(), kHex[v & 0xF]);
          out += "\\u{" + hex + "}";
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string TranscriptionFailure::text() const {
  switch (kind) {
    case Kind::Preempted: return "Preempted";
    case Kind::Timeout: return "Timeout";
    case Kind::NotApplicable: return "NotApplicable(" + debug_quoted(message) + ")";
    case Kind::Stalled: return "Stalled(" + debug_quoted(message) + ")";
    case Kind::NoAccess: return "NoAccess(" + debug_quoted(message) + ")";
    case Kind::Failed: return "Failed(" + debug_quoted(message) + ")";
  }
  return "Failed(" + debug_quoted(message) + ")";
}

bool transcription_already_failed(const std::filesystem::path& path) { return was_path_warned(path); }

bool path_has_component(std::string_view path, std::string_view word) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (path.substr(start, i - start) == word) return true;
      start = i + 1;
    }
  }
  return false;
}

std::string queue_path_key(std::string_view path) {
  // Components joined each followed by '/'; a root is an empty component, which no
  // other component can be, so distinct paths keep distinct keys.
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  std::string key;
  std::size_t i = 0;
  bool first = true;
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    char drive = path[0] >= 'a' ? static_cast<char>(path[0] - 'a' + 'A') : path[0];
    key += drive;
    key += ":/";
    i = 2;
    first = false;
  }
  if (i < path.size() && is_sep(path[i])) {
    key += '/';
    first = false;
  }
  while (i < path.size()) {
    while (i < path.size() && is_sep(path[i])) ++i;
    std::size_t start = i;
    while (i < path.size() && !is_sep(path[i])) ++i;
    if (i == start) break;
    std::string_view part = path.substr(start, i - start);
    if (part == "." && !first) continue;
    first = false;
    key.append(part);
    key += '/';
  }
  return key;
}

int pending_audio_rank(const PendingAudioEntry& entry) {
  if (entry.app_recorded) return 0;
  if (path_has_component(text::path_text(entry.path), "media")) return 1;
  return entry.not_voice_memo ? 3 : 2;
}

void sort_pending_audio(std::vector<PendingAudioEntry>& entries) {
  std::vector<std::pair<int, PendingAudioEntry*>> ranked;
  ranked.reserve(entries.size());
  for (auto& e : entries) ranked.emplace_back(pending_audio_rank(e), &e);
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second->sort_text > b.second->sort_text;
  });
  std::vector<PendingAudioEntry> sorted;
  sorted.reserve(entries.size());
  for (auto& [rank, e] : ranked) sorted.push_back(std::move(*e));
  entries = std::move(sorted);
}

void sort_pending_pictures(std::vector<PendingPictureEntry>& entries) {
  std::vector<std::pair<bool, PendingPictureEntry*>> keyed;
  keyed.reserve(entries.size());
  for (auto& e : entries) keyed.emplace_back(path_has_component(text::path_text(e.path), "media"), &e);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first;
    return a.second->sort_text > b.second->sort_text;
  });
  std::vector<PendingPictureEntry> sorted;
  sorted.reserve(entries.size());
  for (auto& [media, e] : keyed) sorted.push_back(std::move(*e));
  entries = std::move(sorted);
}

QueueSnapshotItem to_snapshot_item(const GpuWorkItem& item, std::chrono::steady_clock::time_point now) {
  std::uint64_t ago = 0;
  if (now > item.enqueued_at)
    ago = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - item.enqueued_at).count());
  return QueueSnapshotItem{text::path_text(item.asset_path), std::string(work_type_text(item.work_type)),
                           std::string(work_priority_text(item.priority)), ago, item.model_name};
}

void record_gpu_completion(daemon::DaemonState& state, daemon::GpuCompletion completion) {
  if (completion.outcome == "success") state.gpu_tallies.success.fetch_add(1);
  else if (completion.outcome == "skipped") state.gpu_tallies.skipped.fetch_add(1);
  else if (completion.outcome == "failed") state.gpu_tallies.failed.fetch_add(1);
  state.recent_completions.write([&](std::vector<daemon::GpuCompletion>& list) {
    list.insert(list.begin(), std::move(completion));
    if (list.size() > 30) list.resize(30);
  });
}

// --- the queue ---

GpuSchedulerHandle::GpuSchedulerHandle(PreemptHandle preempt, std::shared_ptr<daemon::WakeSignal> preempt_signal)
    : preempt_(preempt ? std::move(preempt) : std::make_shared<std::atomic<bool>>(false)),
      preempt_signal_(std::move(preempt_signal)),
      wake_(std::make_shared<daemon::WakeSignal>()) {}

GpuScheduler new_gpu_scheduler(PreemptHandle preempt, std::shared_ptr<daemon::WakeSignal> preempt_signal) {
  return std::make_shared<GpuSchedulerHandle>(std::move(preempt), std::move(preempt_signal));
}

void GpuSchedulerHandle::enqueue(std::optional<std::int64_t> captured_at, std::string model_name,
                                 std::filesystem::path asset_path, WorkType work_type, WorkPriority priority) {
  bool preempt = false;
  {
    std::lock_guard lock(mutex_);
    GpuWorkItem item{captured_at, std::move(model_name), std::move(asset_path), std::chrono::steady_clock::now(),
                     next_seq_++, work_type, priority};
    ++queued_keys_[queue_path_key(item.asset_path.native())];
    heap_.push_back(std::move(item));
    std::push_heap(heap_.begin(), heap_.end(), HeapLess{});
    // Under the lock, so the flag can never land on the job picked after this one.
    if (priority == WorkPriority::Immediate && current_job_ && current_job_->work_type == WorkType::whisper &&
        current_job_->priority < WorkPriority::Immediate) {
      preempt_->store(true);
      preempt = true;
    }
  }
  wake_->notify();
  if (preempt && preempt_signal_) preempt_signal_->notify();
}

void GpuSchedulerHandle::enqueue_immediate(std::optional<std::int64_t> captured_at, std::string model_name,
                                           std::filesystem::path asset_path, WorkType work_type) {
  enqueue(captured_at, std::move(model_name), std::move(asset_path), work_type, WorkPriority::Immediate);
}

bool GpuSchedulerHandle::is_queued(const std::filesystem::path& path) const {
  std::string key = queue_path_key(path.native());
  std::lock_guard lock(mutex_);
  return queued_keys_.contains(key);
}

bool GpuSchedulerHandle::wait_for_work(std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    if (!heap_.empty()) return true;
  }
  return wake_->wait(stop);
}

GpuWorkItem GpuSchedulerHandle::take_at_locked(std::size_t index) {
  HeapLess less;
  GpuWorkItem out = std::move(heap_[index]);
  std::size_t last = heap_.size() - 1;
  if (index != last) {
    heap_[index] = std::move(heap_[last]);
    heap_.pop_back();
    // Restore the heap around `index`: up while greater than the parent, else down.
    std::size_t i = index;
    while (i > 0 && less(heap_[(i - 1) / 2], heap_[i])) {
      std::swap(heap_[(i - 1) / 2], heap_[i]);
      i = (i - 1) / 2;
    }
    if (i == index) {
      for (;;) {
        std::size_t l = 2 * i + 1, r = l + 1, top = i;
        if (l < heap_.size() && less(heap_[top], heap_[l])) top = l;
        if (r < heap_.size() && less(heap_[top], heap_[r])) top = r;
        if (top == i) break;
        std::swap(heap_[i], heap_[top]);
        i = top;
      }
    }
  } else {
    heap_.pop_back();
  }
  auto key = queue_path_key(out.asset_path.native());
  if (auto it = queued_keys_.find(key); it != queued_keys_.end() && --it->second == 0) queued_keys_.erase(it);
  return out;
}

void GpuSchedulerHandle::start_locked(const GpuWorkItem& item) {
  current_ = std::string(work_type_text(item.work_type)) + ":" + text::path_text(item.asset_path);
  current_job_ = CurrentJob{item.work_type, item.priority};
  // A request to stop was meant for an earlier transcription; this one starts clean.
  if (item.work_type == WorkType::whisper) preempt_->store(false);
}

std::optional<GpuWorkItem> GpuSchedulerHandle::pop_next() {
  std::lock_guard lock(mutex_);
  if (heap_.empty()) return std::nullopt;
  if (heap_.front().priority != WorkPriority::Immediate && last_model_ && model_streak_ < max_model_streak_) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < heap_.size(); ++i) {
      if (heap_[i].model_name != *last_model_) continue;
      if (!best || gpu_work_item_order(heap_[i], heap_[*best]) > 0) best = i;
    }
    if (best) {
      GpuWorkItem item = take_at_locked(*best);
      ++model_streak_;
      start_locked(item);
      return item;
    }
  }
  GpuWorkItem item = take_at_locked(0);
  last_model_ = item.model_name;
  model_streak_ = 1;
  start_locked(item);
  return item;
}

bool GpuSchedulerHandle::peek_is_immediate() const {
  std::lock_guard lock(mutex_);
  return !heap_.empty() && heap_.front().priority == WorkPriority::Immediate;
}

void GpuSchedulerHandle::finish_current() {
  std::lock_guard lock(mutex_);
  current_.reset();
  current_job_.reset();
  ++processed_;
}

GpuQueueStats GpuSchedulerHandle::queue_stats() const {
  std::lock_guard lock(mutex_);
  GpuQueueStats stats;
  stats.currently_processing = current_;
  stats.queue_size = heap_.size();
  stats.items_processed_session = processed_;
  for (const auto& item : heap_) {
    switch (item.work_type) {
      case WorkType::whisper:
        ++stats.whisper_pending;
        if (path_has_component(text::path_text(item.asset_path), "voice")) ++stats.whisper_voice_pending;
        else ++stats.whisper_video_pending;
        break;
      case WorkType::vlm: ++stats.vlm_pending; break;
      case WorkType::triage: ++stats.triage_pending; break;
    }
  }
  return stats;
}

std::vector<QueueSnapshotItem> GpuSchedulerHandle::queue_snapshot(std::size_t max_count) const {
  std::lock_guard lock(mutex_);
  auto now = std::chrono::steady_clock::now();
  std::vector<const GpuWorkItem*> refs;
  refs.reserve(heap_.size());
  for (const auto& item : heap_) refs.push_back(&item);
  std::size_t take = std::min(max_count, refs.size());
  auto greater = [](const GpuWorkItem* a, const GpuWorkItem* b) { return gpu_work_item_order(*a, *b) > 0; };
  std::partial_sort(refs.begin(), refs.begin() + static_cast<std::ptrdiff_t>(take), refs.end(), greater);
  std::vector<QueueSnapshotItem> out;
  out.reserve(take);
  for (std::size_t i = 0; i < take; ++i) out.push_back(to_snapshot_item(*refs[i], now));
  return out;
}

void GpuSchedulerHandle::request_preemption() {
  preempt_->store(true);
  if (preempt_signal_) preempt_signal_->notify();
}

void GpuSchedulerHandle::set_max_model_streak(std::uint32_t max) {
  std::lock_guard lock(mutex_);
  max_model_streak_ = max;
}

void enqueue_gpu_job(GpuSchedulerHandle& scheduler, GpuWorkItem job) {
  scheduler.enqueue(job.captured_at, std::move(job.model_name), std::move(job.asset_path), job.work_type,
                    job.priority);
}

bool gpu_queue_contains(const GpuSchedulerHandle& scheduler, const std::filesystem::path& path) {
  return scheduler.is_queued(path);
}

}  // namespace lumvale::workers
