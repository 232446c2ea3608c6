// Costs of the GPU job queue on its hot paths: how soon an idle loop starts a job that
// was just enqueued, and one pick from a long queue.
// Targets: enqueue-to-dispatch when idle <= 5 ms at the 99th percentile; a pick with
// 10,000 jobs queued <= 1 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "core-lib/workers/gpu_scheduler.h"
#include "core-lib/workers/gpu_scheduler_loop.h"

namespace {

namespace fs = std::filesystem;
using namespace lumvale;
using namespace lumvale::workers;
using Clock = std::chrono::steady_clock;

// Fills a queue with `n` jobs of mixed kinds, priorities, models and capture times.
void fill(GpuSchedulerHandle& q, int n) {
  static const char* kModels[] = {"whisper-base", "minicpm", "qwen3:4b", "whisper-small"};
  for (int i = 0; i < n; ++i) {
    auto priority = static_cast<WorkPriority>(i % 3);  // Low, Normal, High
    std::optional<std::int64_t> captured = i % 5 == 0 ? std::nullopt : std::optional<std::int64_t>(1'700'000'000 + i * 37 % 9973);
    q.enqueue(captured, kModels[i % 4], "/vault/media/item-" + std::to_string(i) + ".md",
              static_cast<WorkType>(i % 3), priority);
  }
}

// One pick from a queue of state.range(0) jobs with this model streak limit, the job
// put back so the queue stays at its length.
void pick_with_streak(benchmark::State& state, std::uint32_t max_model_streak) {
  auto q = new_gpu_scheduler();
  q->set_max_model_streak(max_model_streak);
  fill(*q, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto item = q->pop_next();
    benchmark::DoNotOptimize(item);
    q->finish_current();
    state.PauseTiming();
    q->enqueue(item->captured_at, std::move(item->model_name), std::move(item->asset_path), item->work_type,
               item->priority);
    state.ResumeTiming();
  }
}

// By the plain order (the same-model rule switched off).
void BM_pick_plain(benchmark::State& state) { pick_with_streak(state, 0); }
BENCHMARK(BM_pick_plain)->Arg(10'000)->Unit(benchmark::kMicrosecond);

// By the same-model rule: the whole queue is searched for the loaded model.
void BM_pick_same_model(benchmark::State& state) { pick_with_streak(state, UINT32_MAX); }
BENCHMARK(BM_pick_same_model)->Arg(10'000)->Unit(benchmark::kMicrosecond);

// The scanners' duplicate check against a long queue.
void BM_is_queued(benchmark::State& state) {
  auto q = new_gpu_scheduler();
  fill(*q, static_cast<int>(state.range(0)));
  int i = 0;
  for (auto _ : state) {
    bool queued = q->is_queued("/vault/media/item-" + std::to_string(i++ % 20'000) + ".md");
    benchmark::DoNotOptimize(queued);
  }
}
BENCHMARK(BM_is_queued)->Arg(10'000)->Unit(benchmark::kMicrosecond);

// Baseline: a bare std::priority_queue of the same items, push and pop.
void BM_baseline_priority_queue(benchmark::State& state) {
  auto q = new_gpu_scheduler();
  q->set_max_model_streak(0);
  fill(*q, static_cast<int>(state.range(0)));
  std::vector<GpuWorkItem> items;
  while (auto i = q->pop_next()) items.push_back(std::move(*i));
  auto less = [](const GpuWorkItem& a, const GpuWorkItem& b) { return gpu_work_item_order(a, b) < 0; };
  std::priority_queue<GpuWorkItem, std::vector<GpuWorkItem>, decltype(less)> pq(less, std::move(items));
  for (auto _ : state) {
    GpuWorkItem top = pq.top();
    pq.pop();
    benchmark::DoNotOptimize(top);
    pq.push(std::move(top));
  }
}
BENCHMARK(BM_baseline_priority_queue)->Arg(10'000)->Unit(benchmark::kMicrosecond);

// Enqueue while the loop waits idle, until the loop hands the job to the transcription
// worker (after its configuration, model and note checks). The loop is the real one,
// with the worker replaced by a stub that only notes the time.
void BM_enqueue_to_dispatch_idle(benchmark::State& state) {
  std::string tmpl = (fs::temp_directory_path() / "lv-bench-XXXXXX").string();
  fs::path root = ::mkdtemp(tmpl.data());
  fs::path note = root / "voice/memo.md";
  fs::create_directories(note.parent_path());
  std::ofstream(note) << "---\nstatus: pending\naudio_status: pending\n---\n";

  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  Clock::time_point started_at;

  GpuLoopContext context;
  context.scheduler = new_gpu_scheduler();
  context.vault_folder = root;
  auto& h = context.hooks;
  h.load_config = [] { return Result<config::AppConfig>(config::AppConfig{}); };
  h.features = [](const config::AppConfig&) { return config::AppFeatures{}; };
  h.is_model_installed = [](std::string_view) { return Result<bool>(true); };
  h.scan_pending_audio = [](bool) { return Result<std::vector<PendingAudio>>(std::vector<PendingAudio>{}); };
  h.already_failed = [](const fs::path&) { return false; };
  h.make_speech_service = [](const std::string&) { return SpeechService{}; };
  h.process_audio_item = [&](const AudioJob&, const SpeechService&, const PreemptHandle&) {
    auto now = Clock::now();
    {
      std::lock_guard lock(m);
      started = true;
      started_at = now;
    }
    cv.notify_one();
    return AudioJobResult::succeeded(nullptr);
  };
  h.refresh_registry_entry = [](const fs::path&) {};
  h.remove_registry_entry = [](const fs::path&) -> std::optional<Result<void>> { return std::nullopt; };

  std::jthread loop([&](std::stop_token stop) { run_gpu_dispatch_loop(context, stop); });
  std::vector<double> latencies_ms;
  for (auto _ : state) {
    // Let the loop finish the previous job and go back to waiting.
    while (context.scheduler->queue_stats().currently_processing) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    {
      std::lock_guard lock(m);
      started = false;
    }
    auto t0 = Clock::now();
    context.scheduler->enqueue({}, "whisper-base", note, WorkType::whisper, WorkPriority::High);
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return started; });
    double ms = std::chrono::duration<double, std::milli>(started_at - t0).count();
    latencies_ms.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
  }
  loop.request_stop();
  loop.join();
  std::sort(latencies_ms.begin(), latencies_ms.end());
  auto pct = [&](double p) {
    if (latencies_ms.empty()) return 0.0;
    return latencies_ms[std::min(latencies_ms.size() - 1, static_cast<std::size_t>(p * latencies_ms.size()))];
  };
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["max_ms"] = latencies_ms.empty() ? 0.0 : latencies_ms.back();
  fs::remove_all(root);
}
BENCHMARK(BM_enqueue_to_dispatch_idle)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("LV_LOG", "warn", 1);  // the loop logs every dispatch at info
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
