#include "core-lib/workers/gpu_scheduler_loop.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "core-lib/daemon/daemon_state.h"
#include "core-lib/daemon/event_bus.h"
#include "core-lib/integrations/whisper.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"

namespace lumvale::workers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using K = TranscriptionFailure::Kind;

// Polls `done` until it holds or a generous deadline passes.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

class RecordingEmitter : public daemon::EventEmitter {
 public:
  void emit(std::string_view name, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(name), payload);
  }
  std::vector<std::pair<std::string, nlohmann::json>> named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, nlohmann::json>> out;
    for (const auto& e : events_)
      if (e.first == name) out.push_back(e);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

// The loop's collaborators, scripted.
struct FakeWorld {
  std::mutex mutex;
  config::AppConfig config;
  bool config_fails = false;
  bool transcribe_audio = true;
  bool capture_voice_memos = true;
  Result<bool> installed = true;
  Result<std::vector<PendingAudio>> pending = std::vector<PendingAudio>{};
  std::set<fs::path> given_up;
  std::vector<std::string> made_models;
  std::vector<std::string> retired_models;
  std::vector<fs::path> refreshed;
  std::vector<fs::path> removed;
  bool index_open = true;
  std::function<AudioJobResult(const AudioJob&, const SpeechService&, const PreemptHandle&)> process =
      [](const AudioJob&, const SpeechService&, const PreemptHandle&) {
        return AudioJobResult::succeeded(std::make_shared<const nlohmann::json>(nlohmann::json{{"detail", "completed"}}));
      };

  void set_model(std::string model) {
    std::lock_guard lock(mutex);
    config.whisper_model = std::move(model);
  }

  WhisperHooks hooks() {
    WhisperHooks h;
    h.load_config = [this]() -> Result<config::AppConfig> {
      std::lock_guard lock(mutex);
      if (config_fails) return fail("Failed to read config file");
      return config;
    };
    h.features = [this](const config::AppConfig&) {
      std::lock_guard lock(mutex);
      config::AppFeatures f;
      f.transcribe_audio = transcribe_audio;
      f.capture_voice_memos = capture_voice_memos;
      return f;
    };
    h.is_model_installed = [this](std::string_view) {
      std::lock_guard lock(mutex);
      return installed;
    };
    h.scan_pending_audio = [this](bool app_recorded_only) -> Result<std::vector<PendingAudio>> {
      std::lock_guard lock(mutex);
      if (!pending) return pending;
      std::vector<PendingAudio> out;
      for (const auto& p : *pending)
        if (!app_recorded_only || p.app_recorded) out.push_back(p);
      return out;
    };
    h.already_failed = [this](const fs::path& p) {
      std::lock_guard lock(mutex);
      return given_up.contains(p);
    };
    h.make_speech_service = [this](const std::string& model) {
      std::lock_guard lock(mutex);
      made_models.push_back(model);
      return std::make_shared<integrations::TranscriptionService>(model, fs::path{});
    };
    h.retire_speech_service = [this](const SpeechService& s) {
      std::lock_guard lock(mutex);
      retired_models.push_back(s->model());
    };
    h.process_audio_item = [this](const AudioJob& job, const SpeechService& s, const PreemptHandle& p) {
      decltype(process) f;
      {
        std::lock_guard lock(mutex);
        f = process;
      }
      return f(job, s, p);
    };
    h.refresh_registry_entry = [this](const fs::path& p) {
      std::lock_guard lock(mutex);
      refreshed.push_back(p);
    };
    h.remove_registry_entry = [this](const fs::path& p) -> std::optional<Result<void>> {
      std::lock_guard lock(mutex);
      if (!index_open) return std::nullopt;
      removed.push_back(p);
      return Result<void>{};
    };
    return h;
  }
};

constexpr std::string_view kPendingNote = "---\nstatus: pending\naudio_status: pending\n---\n";

class GpuLoopTest : public ::testing::Test {
 protected:
  GpuLoopTest() {
    world.config.whisper_model = "base";
    emitter = std::make_shared<RecordingEmitter>();
    state = std::make_shared<daemon::DaemonState>(daemon::EventBus::create(), emitter, "token");
    context.scheduler = new_gpu_scheduler(state->preempt_requested, state->preempt_signal);
    context.vault_folder = dir.path();
    context.state = state;
    context.emitter = emitter;
    context.whisper_job_active = state->transcription_active;
    context.hooks = world.hooks();
  }

  fs::path note(std::string_view rel, std::string_view text = kPendingNote) const { return dir.write(rel, text); }

  std::vector<daemon::GpuCompletion> completions() const {
    auto list = state->recent_completions.get();
    std::reverse(list.begin(), list.end());  // oldest first
    return list;
  }

  testing::TempDir dir;
  FakeWorld world;
  std::shared_ptr<RecordingEmitter> emitter;
  std::shared_ptr<daemon::DaemonState> state;
  GpuLoopContext context;
};

// --- scanner ---

TEST_F(GpuLoopTest, scanner_queues_at_most_ten_per_pass_and_skips_known_items) {
  std::vector<PendingAudio> items;
  for (int i = 0; i < 14; ++i) items.push_back({1000 + i, dir / ("v" + std::to_string(i) + ".md"), false, false});
  items[0].app_recorded = true;
  world.pending = items;
  world.given_up.insert(items[1].path);
  context.scheduler->enqueue({}, "x", items[2].path, WorkType::whisper, WorkPriority::High);

  // Skipped items do not count toward the ten.
  EXPECT_EQ(run_whisper_scanner_pass(context), 10u);
  auto snapshot = context.scheduler->queue_snapshot(SIZE_MAX);
  ASSERT_EQ(snapshot.size(), 11u);
  EXPECT_EQ(snapshot[0].asset_path, items[0].path.string());
  EXPECT_EQ(snapshot[0].priority, "Immediate");
  EXPECT_EQ(snapshot[0].model_name, "whisper-base");
  EXPECT_FALSE(context.scheduler->is_queued(items[1].path));
  EXPECT_TRUE(context.scheduler->is_queued(items[11].path));
  EXPECT_FALSE(context.scheduler->is_queued(items[12].path));

  // The next pass takes the rest; the one after finds nothing new.
  EXPECT_EQ(run_whisper_scanner_pass(context), 2u);
  EXPECT_TRUE(context.scheduler->is_queued(items[13].path));
  EXPECT_EQ(run_whisper_scanner_pass(context), 0u);
}

TEST_F(GpuLoopTest, scanner_honours_switches_and_failures) {
  std::vector<PendingAudio> items = {{{}, dir / "memo.md", false, false}, {{}, dir / "app.md", false, true},
                                     {{}, dir / "clip.md", true, false}};
  world.pending = items;
  struct Case {
    const char* name;
    std::function<void(FakeWorld&)> set;
    std::vector<std::string> queued;
  } cases[] = {
      {"transcription off", [](FakeWorld& w) { w.transcribe_audio = false; }, {}},
      {"config unreadable", [](FakeWorld& w) { w.config_fails = true; }, {}},
      {"scan fails", [](FakeWorld& w) { w.pending = fail("index gone"); }, {}},
      {"voice memos off: app-recorded only", [](FakeWorld& w) { w.capture_voice_memos = false; }, {"app.md"}},
      {"all on", [](FakeWorld&) {}, {"app.md", "memo.md", "clip.md"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(world.mutex);
      world.transcribe_audio = world.capture_voice_memos = true;
      world.config_fails = false;
      world.pending = items;
      c.set(world);
    }
    context.scheduler = new_gpu_scheduler();
    testing::LogCapture logs;
    run_whisper_scanner_pass(context);
    std::vector<std::string> queued;
    for (const auto& s : context.scheduler->queue_snapshot(SIZE_MAX)) queued.push_back(fs::path(s.asset_path).filename());
    EXPECT_EQ(queued, c.queued);
  }
}

TEST_F(GpuLoopTest, scanner_thread_runs_a_pass_when_notified) {
  world.pending = std::vector<PendingAudio>{{{}, dir / "app.md", false, true}};
  auto wake = std::make_shared<daemon::WakeSignal>();
  std::jthread scanner([&](std::stop_token stop) { run_whisper_scanner(context, wake, stop, std::chrono::hours(1)); });
  wake->notify();
  EXPECT_TRUE(eventually([&] { return context.scheduler->is_queued(dir / "app.md"); }));
  scanner.request_stop();  // prompt: the scanner waits on its stop token
}

// --- dispatch ---

TEST_F(GpuLoopTest, dispatch_stops_early_for_config_model_and_note_problems) {
  fs::path good = note("voice/a.md");
  fs::path bad_yaml = note("voice/b.md", "---\nstatus: [unclosed\n---\n");
  fs::path bad_utf8 = note("voice/c.md", "---\nstatus: pending\ntitle: \xff\xfe\n---\n");
  struct Case {
    const char* name;
    std::function<void(FakeWorld&)> set;
    fs::path path;
    DispatchOutcome::Kind kind;
    std::string reason_prefix;
  } cases[] = {
      {"config", [](FakeWorld& w) { w.config_fails = true; }, good, DispatchOutcome::Kind::Failed,
       "config load: Failed to read config file"},
      {"model check", [](FakeWorld& w) { w.installed = fail("disk gone"); }, good, DispatchOutcome::Kind::Skipped,
       "model readiness check failed: disk gone"},
      {"model missing", [](FakeWorld& w) { w.installed = false; }, good, DispatchOutcome::Kind::Skipped,
       "whisper model not downloaded yet"},
      {"note gone", [](FakeWorld&) {}, dir / "voice/none.md", DispatchOutcome::Kind::Skipped,
       "asset no longer on disk"},
      {"note unparsable", [](FakeWorld&) {}, bad_yaml, DispatchOutcome::Kind::Failed, "parse: "},
      {"note not UTF-8", [](FakeWorld&) {}, bad_utf8, DispatchOutcome::Kind::Failed, "read: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool processed = false;
    {
      std::lock_guard lock(world.mutex);
      world.config_fails = false;
      world.installed = true;
      c.set(world);
      world.process = [&](const AudioJob&, const SpeechService&, const PreemptHandle&) {
        processed = true;
        return AudioJobResult::succeeded(nullptr);
      };
    }
    SpeechServiceCache speech(context.hooks.make_speech_service, nullptr, nullptr);
    DispatchOutcome out = dispatch_whisper(c.path, context, speech);
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_TRUE(out.reason.starts_with(c.reason_prefix)) << out.reason;
    EXPECT_FALSE(processed);
  }
  EXPECT_TRUE(emitter->named("asset-status-updated").empty());
}

TEST_F(GpuLoopTest, dispatch_sorts_worker_failures_into_events_and_outcomes) {
  fs::path memo = note("voice/memo.md");
  struct Case {
    TranscriptionFailure failure;
    DispatchOutcome::Kind kind;
    const char* status;
    const char* audio_status;
    const char* detail;
  } cases[] = {
      {{K::Preempted, ""}, DispatchOutcome::Kind::Skipped, "pending", "pending", "preempted"},
      {{K::NoAccess, "denied"}, DispatchOutcome::Kind::Skipped, "pending", "pending", "needs_full_disk_access"},
      {{K::Stalled, "no answer"}, DispatchOutcome::Kind::Skipped, "pending", "pending", "stalled"},
      {{K::NotApplicable, "no sound"}, DispatchOutcome::Kind::Failed, "done", "not_applicable", "not_applicable"},
      {{K::Timeout, ""}, DispatchOutcome::Kind::Failed, "failed", "failed", "failed"},
      {{K::Failed, "engine crashed"}, DispatchOutcome::Kind::Failed, "failed", "failed", "failed"},
      {{K::Failed, "note is locked"}, DispatchOutcome::Kind::Skipped, "failed", "failed", "failed"},
      {{K::Failed, "no longer pending"}, DispatchOutcome::Kind::Skipped, "failed", "failed", "failed"},
      {{K::Failed, "Locked by someone"}, DispatchOutcome::Kind::Failed, "failed", "failed", "failed"},
      {{K::Failed, "Stalled upstream"}, DispatchOutcome::Kind::Skipped, "pending", "pending", "stalled"},
  };
  for (const auto& c : cases) {
    std::string text = c.failure.text();
    SCOPED_TRACE(text);
    {
      std::lock_guard lock(world.mutex);
      world.process = [&](const AudioJob&, const SpeechService&, const PreemptHandle&) {
        return AudioJobResult::failed_with(c.failure);
      };
    }
    std::size_t events_before = emitter->named("asset-status-updated").size();
    SpeechServiceCache speech(context.hooks.make_speech_service, nullptr, nullptr);
    DispatchOutcome out = dispatch_whisper(memo, context, speech);
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.reason, text);
    auto events = emitter->named("asset-status-updated");
    ASSERT_EQ(events.size(), events_before + 1);
    const nlohmann::json& p = events.back().second;
    EXPECT_EQ(p, (nlohmann::json{{"file_path", memo.string()},
                                 {"status", c.status},
                                 {"audio_status", c.audio_status},
                                 {"visual_status", nullptr},
                                 {"item_type", "voice_memo"},
                                 {"detail", c.detail}}));
    EXPECT_EQ(world.refreshed.back(), memo);
  }
}

TEST_F(GpuLoopTest, dispatch_hands_the_note_facts_on_and_announces_success) {
  fs::path clip = note("media/clip.md", "---\nstatus: pending\naudio_status: pending\nmedia_type: video\n---\n");
  fs::path app = note("voice/app.md", "---\nstatus: pending\naudio_status: pending\nvoice_source: app_recorded\n---\n");
  world.config.whisper_language = "de";
  world.config.whisper_translate = true;
  std::vector<AudioJob> jobs;
  world.process = [&](const AudioJob& job, const SpeechService& s, const PreemptHandle& p) {
    jobs.push_back(job);
    EXPECT_EQ(s->model(), "base");
    EXPECT_EQ(p, context.scheduler->preempt_handle());
    return AudioJobResult::succeeded(std::make_shared<const nlohmann::json>(nlohmann::json{{"detail", "completed"}}));
  };
  SpeechServiceCache speech(context.hooks.make_speech_service, nullptr, nullptr);
  EXPECT_EQ(dispatch_whisper(clip, context, speech).kind, DispatchOutcome::Kind::Success);
  EXPECT_EQ(dispatch_whisper(app, context, speech).kind, DispatchOutcome::Kind::Success);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_TRUE(jobs[0].item.is_video);
  EXPECT_FALSE(jobs[0].item.app_recorded);
  EXPECT_FALSE(jobs[1].item.is_video);
  EXPECT_TRUE(jobs[1].item.app_recorded);
  EXPECT_EQ(jobs[0].language, "de");
  EXPECT_TRUE(jobs[0].translate);
  EXPECT_EQ(jobs[0].temp_folder, "/tmp");
  EXPECT_EQ(world.refreshed, (std::vector<fs::path>{clip, app}));
  auto events = emitter->named("asset-status-updated");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].second, (nlohmann::json{{"detail", "completed"}}));

  // The worker deleted the note (an ephemeral recording): its registry row goes too.
  world.process = [&](const AudioJob& job, const SpeechService&, const PreemptHandle&) {
    fs::remove(job.item.path);
    return AudioJobResult::succeeded(nullptr);
  };
  EXPECT_EQ(dispatch_whisper(app, context, speech).kind, DispatchOutcome::Kind::Success);
  EXPECT_EQ(world.removed, (std::vector<fs::path>{app}));
  EXPECT_EQ(emitter->named("timeline-updated").size(), 1u);
  events = emitter->named("asset-status-updated");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(events.back().second.is_null());
}

// --- loop ---

class RunningLoop {
 public:
  explicit RunningLoop(const GpuLoopContext& context)
      : thread_([&context](std::stop_token stop) { run_gpu_dispatch_loop(context, stop); }) {}
  void stop() {
    thread_.request_stop();
    thread_.join();
  }

 private:
  std::jthread thread_;
};

TEST_F(GpuLoopTest, immediate_job_preempts_a_running_transcription_which_is_done_later) {
  fs::path long_note = note("media/long.md");
  fs::path app_note = note("voice/app.md");
  std::mutex m;
  std::vector<std::pair<std::string, bool>> calls;  // file name, flag at start
  int long_runs = 0;
  std::atomic<bool> long_started{false};
  world.process = [&](const AudioJob& job, const SpeechService&, const PreemptHandle& preempt) {
    std::string name = job.item.path.filename();
    {
      std::lock_guard lock(m);
      calls.emplace_back(name, preempt->load());
    }
    if (name == "long.md") {
      int run;
      {
        std::lock_guard lock(m);
        run = ++long_runs;
      }
      if (run == 1) {
        long_started = true;
        // A long transcription that checks the flag, as the engine call does.
        if (eventually([&] { return preempt->load(); }, 30s))
          return AudioJobResult::failed_with({K::Preempted, ""});
        return AudioJobResult::failed_with({K::Failed, "never preempted"});
      }
    }
    return AudioJobResult::succeeded(nullptr);
  };
  context.hooks = world.hooks();
  RunningLoop loop(context);
  context.scheduler->enqueue(100, "whisper-base", long_note, WorkType::whisper, WorkPriority::High);
  ASSERT_TRUE(eventually([&] { return long_started.load(); }));
  context.scheduler->enqueue_immediate({}, "whisper-base", app_note, WorkType::whisper);
  ASSERT_TRUE(eventually([&] { return completions().size() == 3; }));
  loop.stop();

  auto done = completions();
  EXPECT_EQ(done[0].asset_path, long_note.string());
  EXPECT_EQ(done[0].outcome, "skipped");
  EXPECT_EQ(done[0].reason, "Preempted");
  EXPECT_EQ(done[1].asset_path, app_note.string());
  EXPECT_EQ(done[1].outcome, "success");
  EXPECT_EQ(done[2].asset_path, long_note.string());
  EXPECT_EQ(done[2].outcome, "success");
  // Every transcription started with the flag clear, the later ones included.
  std::lock_guard lock(m);
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& [name, flag] : calls) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(flag);
  }
  auto completed = emitter->named("gpu-scheduler-completed");
  ASSERT_EQ(completed.size(), 3u);
  EXPECT_EQ(completed[0].second["reason"], "Preempted");
  EXPECT_TRUE(completed[1].second["reason"].is_null());
  EXPECT_EQ(completed[1].second["work_type"], "whisper");
  EXPECT_EQ(completed[1].second.size(), 5u);
}

TEST_F(GpuLoopTest, a_stale_preempt_request_does_not_stop_the_next_transcription) {
  fs::path a = note("voice/a.md");
  // A route asked an earlier transcription to stop; nothing runs now.
  state->preempt_requested->store(true);
  std::atomic<bool> saw_flag{true};
  world.process = [&](const AudioJob&, const SpeechService&, const PreemptHandle& preempt) {
    saw_flag = preempt->load();
    return AudioJobResult::succeeded(nullptr);
  };
  context.hooks = world.hooks();
  RunningLoop loop(context);
  context.scheduler->enqueue({}, "whisper-base", a, WorkType::whisper, WorkPriority::High);
  ASSERT_TRUE(eventually([&] { return completions().size() == 1; }));
  loop.stop();
  EXPECT_FALSE(saw_flag.load());
  EXPECT_EQ(completions()[0].outcome, "success");
}

TEST_F(GpuLoopTest, a_changed_model_gets_a_new_speech_service) {
  fs::path a = note("voice/a.md");
  fs::path b = note("voice/b.md");
  std::mutex m;
  std::vector<std::string> used;
  world.process = [&](const AudioJob&, const SpeechService& s, const PreemptHandle&) {
    std::lock_guard lock(m);
    used.push_back(s->model());
    return AudioJobResult::succeeded(nullptr);
  };
  context.hooks = world.hooks();
  RunningLoop loop(context);
  context.scheduler->enqueue({}, "whisper-base", a, WorkType::whisper, WorkPriority::High);
  ASSERT_TRUE(eventually([&] { return completions().size() == 1; }));
  world.set_model("small");
  context.scheduler->enqueue({}, "whisper-small", b, WorkType::whisper, WorkPriority::High);
  ASSERT_TRUE(eventually([&] { return completions().size() == 2; }));
  context.scheduler->enqueue({}, "whisper-small", a, WorkType::whisper, WorkPriority::High);
  ASSERT_TRUE(eventually([&] { return completions().size() == 3; }));
  loop.stop();

  std::lock_guard lock(m);
  EXPECT_EQ(used, (std::vector<std::string>{"base", "small", "small"}));
  EXPECT_EQ(world.made_models, (std::vector<std::string>{"base", "small"}));  // made once per model
  EXPECT_EQ(world.retired_models, (std::vector<std::string>{"base"}));
  auto published = state->transcription_service.get();
  ASSERT_TRUE(published);
  EXPECT_EQ(published->model(), "small");
}

TEST_F(GpuLoopTest, a_throwing_job_fails_alone_and_the_loop_goes_on) {
  fs::path boom = note("voice/boom.md");
  fs::path fine = note("voice/fine.md");
  world.process = [&](const AudioJob& job, const SpeechService&, const PreemptHandle&) -> AudioJobResult {
    if (job.item.path == boom) throw std::runtime_error("boom");
    return AudioJobResult::succeeded(nullptr);
  };
  context.hooks = world.hooks();
  testing::LogCapture logs;
  RunningLoop loop(context);
  context.scheduler->enqueue(200, "whisper-base", boom, WorkType::whisper, WorkPriority::High);
  context.scheduler->enqueue(100, "whisper-base", fine, WorkType::whisper, WorkPriority::High);
  ASSERT_TRUE(eventually([&] { return completions().size() == 2; }));
  loop.stop();
  auto done = completions();
  EXPECT_EQ(done[0].outcome, "failed");
  EXPECT_EQ(done[0].reason, "exception: boom");
  EXPECT_EQ(done[1].outcome, "success");
  EXPECT_FALSE(state->transcription_active->load());
  EXPECT_EQ(context.scheduler->queue_stats().items_processed_session, 2u);
  EXPECT_FALSE(context.scheduler->queue_stats().currently_processing);
}

TEST_F(GpuLoopTest, completion_records_a_preview_of_the_written_transcript) {
  std::string words;
  for (int i = 0; i < 40; ++i) words += "word\t ";  // 40 words -> 199 characters joined
  fs::path a = note("voice/a.md", kPendingNote);
  world.process = [&](const AudioJob& job, const SpeechService&, const PreemptHandle&) {
    std::ofstream(job.item.path, std::ios::binary | std::ios::trunc)
        << "---\nstatus: done\naudio_status: done\nphoto_uuid: P-1\nmedia_type: audio\ntranscription: \"" << words
        << "\"\n---\n";
    return AudioJobResult::succeeded(nullptr);
  };
  context.hooks = world.hooks();
  RunningLoop loop(context);
  context.scheduler->enqueue({}, "whisper-base", a, WorkType::whisper, WorkPriority::High);
  ASSERT_TRUE(eventually([&] { return completions().size() == 1; }));
  loop.stop();
  auto c = completions()[0];
  ASSERT_TRUE(c.preview);
  std::string expected;
  for (int i = 0; i < 32; ++i) expected += "word ";  // the first 160 characters
  EXPECT_EQ(*c.preview, expected + "\u2026");
  EXPECT_EQ(c.photo_uuid, "P-1");
  EXPECT_EQ(c.media_type, "audio");
  EXPECT_FALSE(c.reason);
  EXPECT_EQ(c.model_name, "whisper-base");
  EXPECT_FALSE(c.completed_at.empty());
}

TEST(GpuLoopTexts, preview_and_status_line) {
  std::string exact(160, 'a');
  EXPECT_EQ(completion_preview(exact), exact);
  EXPECT_EQ(completion_preview(exact + "b"), exact + "\u2026");
  EXPECT_EQ(completion_preview("  one\n\ntwo \u00a0 three  "), "one two three");
  EXPECT_EQ(completion_preview(std::string(159, 'a') + " " + "bc"), std::string(159, 'a') + " \u2026");
  std::string accents;
  for (int i = 0; i < 161; ++i) accents += "\u00e9";
  EXPECT_EQ(completion_preview(accents), accents.substr(0, 320) + "\u2026");

  GpuQueueStats stats;
  stats.queue_size = 3;
  stats.whisper_pending = 2;
  stats.triage_pending = 1;
  stats.items_processed_session = 7;
  EXPECT_EQ(gpu_queue_status_line(stats),
            "GPU scheduler: queue=3 (whisper=2, vlm=0, triage=1), processed=7, active=None");
  stats.currently_processing = "whisper:/v/a \"b\".md";
  EXPECT_EQ(gpu_queue_status_line(stats),
            "GPU scheduler: queue=3 (whisper=2, vlm=0, triage=1), processed=7, active=Some(\"whisper:/v/a \\\"b\\\".md\")");
}

TEST_F(GpuLoopTest, stop_is_prompt_when_idle_and_while_a_transcription_runs) {
  {
    RunningLoop idle(context);
    idle.stop();  // waits on the queue with the stop token: returns without a job
  }
  fs::path a = note("voice/a.md");
  std::atomic<bool> started{false};
  std::atomic<bool> saw_preempt{false};
  world.process = [&](const AudioJob&, const SpeechService&, const PreemptHandle& preempt) {
    started = true;
    saw_preempt = eventually([&] { return preempt->load(); }, 30s);
    return AudioJobResult::failed_with({K::Preempted, ""});
  };
  context.hooks = world.hooks();
  RunningLoop loop(context);
  context.scheduler->enqueue({}, "whisper-base", a, WorkType::whisper, WorkPriority::High);
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  loop.stop();
  EXPECT_TRUE(saw_preempt.load());
  // Stopping is not a reason to queue the item again.
  EXPECT_FALSE(context.scheduler->is_queued(a));
}

// --- start and supervision ---

TEST_F(GpuLoopTest, start_runs_scanner_and_loop_and_reports_a_task_that_ends) {
  fs::path memo = note("voice/memo.md");
  world.pending = std::vector<PendingAudio>{{{}, memo, false, false}};
  context.hooks = world.hooks();
  bool recovered = false;
  GpuSchedulerInputs inputs;
  inputs.context = context;
  inputs.media_wake = std::make_shared<daemon::WakeSignal>();
  inputs.recoveries.push_back([&](const fs::path& vault) { recovered = vault == dir.path(); });
  inputs.scan_interval = std::chrono::hours(1);
  testing::LogCapture logs;
  auto running = start_gpu_scheduler(inputs);
  ASSERT_TRUE(running) << running.error().display();
  EXPECT_TRUE(recovered);
  EXPECT_TRUE(logs.has(spdlog::level::info, "Starting GPU scheduler..."));

  // One scheduler per process.
  auto second = start_gpu_scheduler(inputs);
  EXPECT_FALSE(second);

  inputs.media_wake->notify();
  ASSERT_TRUE(eventually([&] { return completions().size() == 1; }));
  EXPECT_EQ(completions()[0].asset_path, memo.string());
  EXPECT_FALSE((*running)->ended_task_line());

  context.scheduler->enqueue({}, "whisper-base", memo, WorkType::whisper, WorkPriority::High);
  ASSERT_TRUE(eventually([&] { return completions().size() == 2; }));
  (*running)->stop();
  running->reset();

  // Once stopped, a new scheduler may start. A scanner that throws ends its task:
  // reported once, and the loop keeps running jobs.
  GpuSchedulerInputs throwing = inputs;
  throwing.context.hooks.scan_pending_audio = [](bool) -> Result<std::vector<PendingAudio>> {
    throw std::runtime_error("scan exploded");
  };
  auto again = start_gpu_scheduler(throwing);
  ASSERT_TRUE(again) << again.error().display();
  throwing.media_wake->notify();
  std::stop_source never;
  EXPECT_TRUE((*again)->wait_until_task_ended(never.get_token()));
  EXPECT_EQ((*again)->ended_task_line(), "Whisper scanner exited unexpectedly");
  EXPECT_TRUE(logs.has(spdlog::level::err, "Whisper scanner exited unexpectedly"));
  context.scheduler->enqueue({}, "whisper-base", memo, WorkType::whisper, WorkPriority::High);
  ASSERT_TRUE(eventually([&] { return completions().size() == 3; }));
}

}  // namespace
}  // namespace lumvale::workers
