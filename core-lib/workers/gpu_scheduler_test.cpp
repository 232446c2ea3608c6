#include "core-lib/workers/gpu_scheduler.h"

#include <gtest/gtest.h>

#include <thread>

#include "core-lib/daemon/daemon_state.h"
#include "core-lib/workers/transcription_helpers.h"

namespace lumvale::workers {
namespace {

using std::chrono_literals::operator""ms;

GpuWorkItem item(WorkPriority priority, std::optional<std::int64_t> captured_at, std::uint64_t seq) {
  GpuWorkItem i;
  i.priority = priority;
  i.captured_at = captured_at;
  i.seq = seq;
  return i;
}

std::vector<std::string> drain(GpuSchedulerHandle& q) {
  std::vector<std::string> out;
  while (auto i = q.pop_next()) {
    out.push_back(i->asset_path.string());
    q.finish_current();
  }
  return out;
}

TEST(GpuJobHelpers, pick_order_compares_priority_then_capture_time_then_seq) {
  struct Case {
    const char* name;
    GpuWorkItem a, b;  // a must be picked before b
  } cases[] = {
      {"earlier seq first without times", item(WorkPriority::Normal, {}, 1), item(WorkPriority::Normal, {}, 2)},
      {"a time beats no time whatever the seq", item(WorkPriority::Normal, 5, 9), item(WorkPriority::Normal, {}, 1)},
      {"higher priority beats a known time", item(WorkPriority::High, {}, 9), item(WorkPriority::Normal, 100, 1)},
      {"newer time first", item(WorkPriority::Low, 200, 9), item(WorkPriority::Low, 100, 1)},
      {"equal times: earlier seq", item(WorkPriority::Low, 100, 3), item(WorkPriority::Low, 100, 4)},
      {"Immediate beats all", item(WorkPriority::Immediate, {}, 9), item(WorkPriority::High, 500, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(gpu_work_item_order(c.a, c.b) > 0);
    EXPECT_TRUE(gpu_work_item_order(c.b, c.a) < 0);
  }
}

TEST(GpuJobHelpers, truncate_and_backend_texts) {
  EXPECT_EQ(truncate_with_ellipsis("abcde", 5), "abcde");
  EXPECT_EQ(truncate_with_ellipsis("abcdef", 5), "abcde\u2026");
  // A cut inside "é" (2 bytes at 1..2) steps back to the character's start.
  EXPECT_EQ(truncate_with_ellipsis("a\u00e9bc", 2), "a\u2026");
  EXPECT_EQ(truncate_with_ellipsis("", 0), "");

  struct Case {
    const char* text;
    bool unavailable;
  } cases[] = {
      {"caption failed: OLLAMA NOT AVAILABLE right now", true},
      {"Lantrel not available", true},
      {"ollama is not available", false},
      {"connection refused", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_backend_unavailable_error(c.text), c.unavailable);
  }
}

TEST(GpuJobHelpers, transcription_failure_text_forms) {
  using K = TranscriptionFailure::Kind;
  struct Case {
    TranscriptionFailure failure;
    std::string text;
  } cases[] = {
      {{K::Preempted, "ignored"}, "Preempted"},
      {{K::Timeout, ""}, "Timeout"},
      {{K::NotApplicable, "no audio stream"}, "NotApplicable(\"no audio stream\")"},
      {{K::Stalled, "say \"hi\"\n\tC:\\x"}, "Stalled(\"say \\\"hi\\\"\\n\\tC:\\\\x\")"},
      {{K::NoAccess, std::string("a\0b\rc", 5)}, "NoAccess(\"a\\0b\\rc\")"},
      {{K::Failed, "it's \x01 l\u00e9ger"}, "Failed(\"it's \\u{1} l\u00e9ger\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.failure.text(), c.text);
  }
}

TEST(GpuJobHelpers, path_has_component_matches_whole_segments) {
  struct Case {
    const char* path;
    const char* word;
    bool has;
  } cases[] = {
      {"/v/voice/a.md", "voice", true},    {"C:\\v\\voice\\a.md", "voice", true},
      {"/v/voices/a.md", "voice", false},  {"/v/Voice/a.md", "voice", false},
      {"voice", "voice", true},            {"/v/media/x.md", "media", true},
      {"/v/Media/x.md", "media", false},   {"/v//x", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_has_component(c.path, c.word), c.has);
  }
}

TEST(GpuJobHelpers, a_given_up_recording_stays_given_up_for_the_run) {
  const std::filesystem::path note = "/gpu-scheduler-test/voice/given-up.md";
  EXPECT_FALSE(transcription_already_failed(note));
  EXPECT_TRUE(warn_once_per_path(note));
  EXPECT_TRUE(transcription_already_failed(note));
  EXPECT_FALSE(transcription_already_failed("/gpu-scheduler-test/voice/other.md"));
}

TEST(GpuQueue, pops_in_pick_order) {
  auto q = new_gpu_scheduler();
  q->set_max_model_streak(0);  // plain order only
  q->enqueue({}, "m", "low-caption", WorkType::vlm, WorkPriority::Low);
  q->enqueue({}, "m", "high-no-time", WorkType::whisper, WorkPriority::High);
  q->enqueue(100, "m", "high-old", WorkType::whisper, WorkPriority::High);
  q->enqueue(200, "m", "high-new", WorkType::whisper, WorkPriority::High);
  q->enqueue(200, "m", "high-new-later", WorkType::whisper, WorkPriority::High);
  q->enqueue({}, "m", "normal", WorkType::triage, WorkPriority::Normal);
  q->enqueue_immediate({}, "m", "immediate", WorkType::whisper);
  EXPECT_EQ(drain(*q), (std::vector<std::string>{"immediate", "high-new", "high-new-later", "high-old",
                                                 "high-no-time", "normal", "low-caption"}));
}

TEST(GpuQueue, model_affinity_keeps_a_model_busy_for_ten_picks) {
  auto q = new_gpu_scheduler();
  // First pick sets the model to M.
  q->enqueue({}, "M", "m0", WorkType::vlm, WorkPriority::Low);
  ASSERT_EQ(q->pop_next()->asset_path, "m0");
  q->finish_current();
  // A waiting Low job for M is taken before a High job for another model.
  for (int i = 1; i <= 11; ++i) q->enqueue({}, "M", "m" + std::to_string(i), WorkType::vlm, WorkPriority::Low);
  q->enqueue({}, "W", "w", WorkType::whisper, WorkPriority::High);
  std::vector<std::string> order = drain(*q);
  // Picks 2..10 stay with M (streak 10 counting the first), the 11th is plain order.
  std::vector<std::string> expected;
  for (int i = 1; i <= 9; ++i) expected.push_back("m" + std::to_string(i));
  expected.push_back("w");
  expected.push_back("m10");
  expected.push_back("m11");
  EXPECT_EQ(order, expected);
}

TEST(GpuQueue, immediate_beats_model_affinity) {
  auto q = new_gpu_scheduler();
  q->enqueue({}, "M", "m0", WorkType::vlm, WorkPriority::Low);
  ASSERT_TRUE(q->pop_next());
  q->finish_current();
  q->enqueue({}, "M", "m1", WorkType::vlm, WorkPriority::Low);
  q->enqueue_immediate({}, "W", "now", WorkType::whisper);
  EXPECT_TRUE(q->peek_is_immediate());
  EXPECT_EQ(q->pop_next()->asset_path, "now");
  q->finish_current();
  q->enqueue({}, "M", "m2", WorkType::vlm, WorkPriority::High);
  q->enqueue({}, "W", "w2", WorkType::whisper, WorkPriority::Low);
  // The Immediate pick made W the loaded model.
  EXPECT_EQ(q->pop_next()->asset_path, "w2");
}

TEST(GpuQueue, empty_queue_reports_nothing_and_changes_nothing) {
  auto q = new_gpu_scheduler();
  EXPECT_FALSE(q->pop_next());
  EXPECT_FALSE(q->peek_is_immediate());
  auto stats = q->queue_stats();
  EXPECT_EQ(stats.queue_size, 0u);
  EXPECT_FALSE(stats.currently_processing);
  EXPECT_EQ(stats.items_processed_session, 0u);
  EXPECT_TRUE(q->queue_snapshot(SIZE_MAX).empty());
}

TEST(GpuQueue, is_queued_compares_paths_by_component) {
  auto q = new_gpu_scheduler();
  q->enqueue({}, "m", "C:\\Vault\\voice\\a.md", WorkType::whisper, WorkPriority::High);
  q->enqueue({}, "m", "/v/media//b.md/", WorkType::whisper, WorkPriority::High);
  struct Case {
    const char* path;
    bool queued;
  } cases[] = {
      {"C:/Vault/voice/a.md", true}, {"c:\\Vault\\voice\\a.md", true}, {"C:/vault/voice/a.md", false},
      {"/v/media/b.md", true},       {"/v/./media/b.md", true},        {"v/media/b.md", false},
      {"/v/x/../media/b.md", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(q->is_queued(c.path), c.queued);
    EXPECT_EQ(gpu_queue_contains(*q, c.path), c.queued);
  }
  EXPECT_EQ(queue_path_key("./a/./b"), queue_path_key("./a/b"));
  EXPECT_NE(queue_path_key("./a"), queue_path_key("a"));
  EXPECT_NE(queue_path_key("C:a"), queue_path_key("C:/a"));
}

TEST(GpuQueue, a_path_stays_queued_until_its_last_job_is_taken) {
  auto q = new_gpu_scheduler();
  GpuWorkItem job;
  job.model_name = "m";
  job.asset_path = "/v/voice/a.md";
  job.priority = WorkPriority::High;
  enqueue_gpu_job(*q, job);
  enqueue_gpu_job(*q, job);  // no duplicate check in enqueue
  EXPECT_EQ(q->queue_stats().queue_size, 2u);
  ASSERT_TRUE(q->pop_next());
  EXPECT_TRUE(q->is_queued("/v/voice/a.md"));
  ASSERT_TRUE(q->pop_next());
  EXPECT_FALSE(q->is_queued("/v/voice/a.md"));  // the running job is not looked at
}

TEST(GpuQueue, stats_count_kinds_and_voice_folders) {
  auto q = new_gpu_scheduler();
  q->enqueue({}, "w", "/v/a/voice/1.md", WorkType::whisper, WorkPriority::High);
  q->enqueue({}, "w", "/v/voices/2.md", WorkType::whisper, WorkPriority::High);
  q->enqueue({}, "w", "/v/Voice/3.md", WorkType::whisper, WorkPriority::High);
  q->enqueue({}, "c", "/v/p.md", WorkType::vlm, WorkPriority::Low);
  q->enqueue({}, "t", "/v/t.md", WorkType::triage, WorkPriority::Normal);
  auto stats = q->queue_stats();
  EXPECT_EQ(stats.queue_size, 5u);
  EXPECT_EQ(stats.whisper_pending, 3u);
  EXPECT_EQ(stats.whisper_voice_pending, 1u);
  EXPECT_EQ(stats.whisper_video_pending, 2u);
  EXPECT_EQ(stats.vlm_pending, 1u);
  EXPECT_EQ(stats.triage_pending, 1u);

  auto first = q->pop_next();
  stats = q->queue_stats();
  EXPECT_EQ(stats.currently_processing, "whisper:" + first->asset_path.string());
  q->finish_current();
  stats = q->queue_stats();
  EXPECT_FALSE(stats.currently_processing);
  EXPECT_EQ(stats.items_processed_session, 1u);
}

TEST(GpuQueue, snapshot_lists_in_pick_order_up_to_the_count) {
  auto q = new_gpu_scheduler();
  q->enqueue({}, "c", "/v/low.md", WorkType::vlm, WorkPriority::Low);
  q->enqueue(10, "w", "/v/high.md", WorkType::whisper, WorkPriority::High);
  q->enqueue({}, "t", "/v/normal.md", WorkType::triage, WorkPriority::Normal);
  auto all = q->queue_snapshot(SIZE_MAX);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].asset_path, "/v/high.md");
  EXPECT_EQ(all[0].priority, "High");
  EXPECT_EQ(all[0].work_type, "whisper");
  EXPECT_EQ(all[1].asset_path, "/v/normal.md");
  EXPECT_EQ(all[2].asset_path, "/v/low.md");
  EXPECT_EQ(q->queue_snapshot(1).size(), 1u);
  EXPECT_TRUE(q->queue_snapshot(0).empty());
  EXPECT_EQ(queue_snapshot_item_json(all[0]),
            "{\"asset_path\":\"/v/high.md\",\"work_type\":\"whisper\",\"priority\":\"High\",\"enqueued_at_ago_ms\":" +
                std::to_string(all[0].enqueued_at_ago_ms) + ",\"model_name\":\"w\"}");

  GpuWorkItem later;
  later.enqueued_at = std::chrono::steady_clock::now() + std::chrono::hours(1);
  EXPECT_EQ(to_snapshot_item(later, std::chrono::steady_clock::now()).enqueued_at_ago_ms, 0u);
}

TEST(GpuQueue, wait_for_work_keeps_one_wakeup_and_honours_stop) {
  auto q = new_gpu_scheduler();
  // Jobs waiting: returns at once.
  q->enqueue({}, "m", "a", WorkType::whisper, WorkPriority::High);
  EXPECT_TRUE(q->wait_for_work());
  ASSERT_TRUE(q->pop_next());
  // The wake-up of that enqueue is still stored and ends the next wait.
  EXPECT_TRUE(q->wait_for_work());
  // Nothing stored, nothing waiting: only a stop ends the wait.
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_FALSE(q->wait_for_work(stop.get_token()));
}

TEST(GpuQueue, immediate_job_preempts_a_lower_transcription_only) {
  auto signal = std::make_shared<daemon::WakeSignal>();
  auto q = new_gpu_scheduler(nullptr, signal);
  const auto& flag = q->preempt_handle();

  // A High transcription runs; an Immediate job arrives: the flag is set, the signal raised.
  q->enqueue({}, "w", "/v/long.md", WorkType::whisper, WorkPriority::High);
  ASSERT_TRUE(q->pop_next());
  EXPECT_FALSE(flag->load());
  q->enqueue_immediate({}, "w", "/v/voice/now.md", WorkType::whisper);
  EXPECT_TRUE(flag->load());
  EXPECT_TRUE(signal->wait_for(0ms));
  q->finish_current();

  // Picking the next transcription clears the flag, so it does not stop at once.
  ASSERT_EQ(q->pop_next()->asset_path, "/v/voice/now.md");
  EXPECT_FALSE(flag->load());
  // An Immediate job behind a running Immediate transcription waits its turn.
  q->enqueue_immediate({}, "w", "/v/voice/next.md", WorkType::whisper);
  EXPECT_FALSE(flag->load());
  q->finish_current();
  ASSERT_TRUE(q->pop_next());
  q->finish_current();

  // A caption job is not a transcription: not preempted, and its pick leaves the flag alone.
  q->enqueue({}, "c", "/v/p.md", WorkType::vlm, WorkPriority::Low);
  ASSERT_TRUE(q->pop_next());
  q->enqueue_immediate({}, "w", "/v/voice/x.md", WorkType::whisper);
  EXPECT_FALSE(flag->load());
  flag->store(true);
  q->finish_current();
  q->enqueue({}, "c", "/v/p2.md", WorkType::vlm, WorkPriority::Immediate);
  ASSERT_EQ(q->pop_next()->asset_path, "/v/voice/x.md");
  EXPECT_FALSE(flag->load());
}

TEST(GpuCompletions, keeps_the_thirty_newest_and_counts_outcomes) {
  auto bus = daemon::EventBus::create();
  daemon::DaemonState state(bus, daemon::bus_emitter(bus), "token");
  for (int i = 0; i < 31; ++i) {
    daemon::GpuCompletion c;
    c.asset_path = std::to_string(i);
    c.outcome = i % 3 == 0 ? "success" : i % 3 == 1 ? "skipped" : "failed";
    record_gpu_completion(state, c);
  }
  daemon::GpuCompletion odd;
  odd.asset_path = "odd";
  odd.outcome = "weird";
  record_gpu_completion(state, odd);
  auto list = state.recent_completions.get();
  ASSERT_EQ(list.size(), 30u);
  EXPECT_EQ(list.front().asset_path, "odd");
  EXPECT_EQ(list[1].asset_path, "30");
  EXPECT_EQ(list.back().asset_path, "2");
  EXPECT_EQ(state.gpu_tallies.success.load(), 11u);
  EXPECT_EQ(state.gpu_tallies.skipped.load(), 10u);
  EXPECT_EQ(state.gpu_tallies.failed.load(), 10u);

  daemon::GpuCompletion c;
  c.work_type = "whisper";
  c.model_name = "whisper-base";
  c.asset_path = "/v/a.md";
  c.completed_at = "2026-01-02T03:04:05+00:00";
  c.wall_ms = 12;
  c.outcome = "success";
  EXPECT_EQ(gpu_completion_json(c),
            "{\"work_type\":\"whisper\",\"model_name\":\"whisper-base\",\"asset_path\":\"/v/a.md\","
            "\"completed_at\":\"2026-01-02T03:04:05+00:00\",\"wall_ms\":12,\"outcome\":\"success\",\"reason\":null,"
            "\"preview\":null,\"photo_uuid\":null,\"media_type\":null}");
}

TEST(PendingOrders, audio_by_rank_then_newest_text) {
  std::vector<PendingAudioEntry> entries = {
      {"/v/other/x.mov", false, true, "2026-05-01T00:00:00Z"},
      {"/v/voice/old.md", false, false, "2026-01-01T00:00:00Z"},
      {"/v/media/clip.md", false, true, "2026-09-01T00:00:00Z"},
      {"/v/media/app.md", true, false, "2026-02-01T00:00:00Z"},
      {"/v/voice/new.md", false, false, "2026-03-01T00:00:00Z"},
      {"/v/voice/same1.md", false, false, "2026-03-01T00:00:00"},
      {"/v/voice/same2.md", false, false, "2026-03-01T00:00:00"},
  };
  EXPECT_EQ(pending_audio_rank(entries[3]), 0);
  EXPECT_EQ(pending_audio_rank(entries[2]), 1);
  EXPECT_EQ(pending_audio_rank(entries[1]), 2);
  EXPECT_EQ(pending_audio_rank(entries[0]), 3);
  sort_pending_audio(entries);
  std::vector<std::string> order;
  for (const auto& e : entries) order.push_back(e.path.string());
  // A prefix text sorts after the longer one; equal texts keep scan order.
  EXPECT_EQ(order, (std::vector<std::string>{"/v/media/app.md", "/v/media/clip.md", "/v/voice/new.md",
                                             "/v/voice/same1.md", "/v/voice/same2.md", "/v/voice/old.md",
                                             "/v/other/x.mov"}));
}

TEST(PendingOrders, pictures_media_folder_first_then_newest_text) {
  std::vector<PendingPictureEntry> entries = {
      {"/v/photos/a.md", "2026-01-01T00:00:01Z"}, {"/v/photos/b.md", "2026-01-01T00:00:02Z"},
      {"/v/Media/c.md", "2026-12-01T00:00:00Z"},  {"/v/media/d.md", "2020-01-01T00:00:00Z"},
      {"/v/photos/e.md", "2026-01-01T00:00:0"},
  };
  sort_pending_pictures(entries);
  std::vector<std::string> order;
  for (const auto& e : entries) order.push_back(e.path.string());
  EXPECT_EQ(order, (std::vector<std::string>{"/v/media/d.md", "/v/Media/c.md", "/v/photos/b.md", "/v/photos/a.md",
                                             "/v/photos/e.md"}));
}

}  // namespace
}  // namespace lumvale::workers
