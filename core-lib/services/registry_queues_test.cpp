#include "core-lib/services/registry_queues.h"

#include <gtest/gtest.h>

#include "core-lib/services/testing/registry_test.h"
#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core-lib/services/config_service.h"
#include "core-lib/services/registry_index.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"
#include "platform/testing/scoped_env.h"

namespace lumvale::services {
namespace {

std::vector<std::string> paths_of(const std::vector<PendingItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.file_path);
  return out;
}

std::vector<std::string> paths_of(const std::vector<FailedItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.file_path);
  return out;
}

class RegistryQueuesTest : public RegistryTest {
 protected:

  void sql(const std::string& text) {
    auto connection = index_->lock();
    auto done = connection->exec(text);
    ASSERT_TRUE(done) << done.error().display();
  }

};

TEST_F(RegistryQueuesTest, transcription_queue_takes_app_recordings_then_media_then_memos_then_videos) {
  sql("INSERT INTO registry_items (file_path, item_type, captured_at, audio_status, voice_source, indexed_at) VALUES "
      "('/v/Registry/voice/app-last-year.md', 'voice_memo', 1672531200, 'pending', 'AppRecorded', '2024-01-01 00:00:00'),"
      "('/v/Registry/Media/video-today.md', 'video', 1718000000, 'pending', NULL, '2024-01-01 00:00:00'),"
      "('/v/Registry/media/memo-in-media.md', 'voice_memo', 1600000000, 'pending', 'VoiceMemos', '2024-01-01 00:00:00'),"
      "('/v/Registry/voice/memo-early-index.md', 'voice_memo', 1500000000, 'pending', NULL, '2024-01-01 00:00:00'),"
      "('/v/Registry/voice/memo-late-index.md', 'voice_memo', 1500000000, 'pending', NULL, '2024-01-02 00:00:00'),"
      "('/v/Registry/voice/memo-undated.md', 'voice_memo', NULL, 'pending', NULL, '2024-01-03 00:00:00'),"
      "('/v/Registry/videos/video-old.md', 'video', 1400000000, 'pending', NULL, '2024-01-01 00:00:00'),"
      "('C:\\v\\Registry\\media\\video-backslash.md', 'video', 1450000000, 'pending', NULL, '2024-01-01 00:00:00'),"
      "('/v/Registry/media/photo.md', 'photo', 1718000000, 'pending', NULL, '2024-01-01 00:00:00'),"
      "('/v/Registry/voice/memo-done.md', 'voice_memo', 1718000000, 'done', 'AppRecorded', '2024-01-01 00:00:00')");
  const std::vector<std::string> expected = {
      "/v/Registry/voice/app-last-year.md",     "/v/Registry/Media/video-today.md",
      "/v/Registry/media/memo-in-media.md",     "/v/Registry/voice/memo-late-index.md",
      "/v/Registry/voice/memo-early-index.md",  "/v/Registry/voice/memo-undated.md",
      "C:\\v\\Registry\\media\\video-backslash.md", "/v/Registry/videos/video-old.md"};

  auto all = pending_audio_items(*index_, AudioQueueScope::all);
  ASSERT_TRUE(all) << all.error().display();
  EXPECT_EQ(paths_of(*all), expected);
  EXPECT_EQ(all->front(), (PendingItem{"/v/Registry/voice/app-last-year.md", "voice_memo", 1672531200}));
  EXPECT_EQ((*all)[5].captured_at, std::nullopt);

  auto app_only = pending_audio_items(*index_, AudioQueueScope::app_recorded_only);
  ASSERT_TRUE(app_only);
  EXPECT_EQ(paths_of(*app_only), std::vector<std::string>{"/v/Registry/voice/app-last-year.md"});

  auto positions = registry_queue_positions(*index_);
  ASSERT_TRUE(positions) << positions.error().display();
  ASSERT_EQ(positions->transcription.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i]);
    EXPECT_EQ(positions->transcription.at(expected[i]), static_cast<std::int64_t>(i + 1));
  }
}

TEST_F(RegistryQueuesTest, caption_queue_puts_media_first_newest_first_and_waits_for_the_retry_time) {
  sql("INSERT INTO registry_items (file_path, item_type, captured_at, visual_status, caption_retry_after) VALUES "
      "('/v/Registry/media/dated.md', 'photo', 100, 'pending', NULL),"
      "('/v/Registry/media/undated.md', 'photo', NULL, 'pending', NULL),"
      "('/v/Registry/photos/newest.md', 'photo', 500, 'pending', NULL),"
      "('/v/Registry/photos/retry-passed.md', 'video', 300, 'pending', unixepoch() - 10),"
      "('/v/Registry/photos/older.md', 'photo', 200, 'pending', NULL),"
      "('/v/Registry/photos/undated.md', 'photo', NULL, 'pending', NULL),"
      "('/v/Registry/photos/retry-later.md', 'photo', 900, 'pending', unixepoch() + 3600),"
      "('/v/Registry/photos/done.md', 'photo', 900, 'done', NULL),"
      "('/v/Registry/voice/memo.md', 'voice_memo', 900, 'pending', NULL)");
  const std::vector<std::string> expected = {"/v/Registry/media/dated.md",         "/v/Registry/media/undated.md",
                                             "/v/Registry/photos/newest.md",       "/v/Registry/photos/retry-passed.md",
                                             "/v/Registry/photos/older.md",        "/v/Registry/photos/undated.md"};
  auto queue = pending_visual_items(*index_);
  ASSERT_TRUE(queue) << queue.error().display();
  EXPECT_EQ(paths_of(*queue), expected);
  auto positions = registry_queue_positions(*index_);
  ASSERT_TRUE(positions);
  EXPECT_EQ(positions->caption.size(), expected.size());
  EXPECT_FALSE(positions->caption.contains("/v/Registry/photos/retry-later.md"));
  EXPECT_EQ(positions->caption.at("/v/Registry/photos/newest.md"), 3);

  sql("UPDATE registry_items SET caption_retry_after = unixepoch() - 1 WHERE file_path LIKE '%retry-later%'");
  queue = pending_visual_items(*index_);
  ASSERT_TRUE(queue);
  EXPECT_EQ(queue->at(2).file_path, "/v/Registry/photos/retry-later.md");
  positions = registry_queue_positions(*index_);
  ASSERT_TRUE(positions);
  EXPECT_EQ(positions->caption.at("/v/Registry/photos/retry-later.md"), 3);
}

TEST_F(RegistryQueuesTest, triage_queue_holds_items_whose_work_is_done_and_not_yet_triaged) {
  sql("INSERT INTO registry_items (file_path, item_type, captured_at, audio_status, visual_status, triage_status) "
      "VALUES ('/r/audio-done.md', 'voice_memo', 200, 'done', NULL, NULL),"
      "('/r/visual-done.md', 'photo', 300, NULL, 'done', NULL),"
      "('/r/still-pending.md', 'photo', 400, NULL, 'pending', NULL),"
      "('/r/triaged.md', 'video', 500, 'done', 'done', 'done'),"
      "('/r/time.md#entry-0', 'time_entry', 600, 'done', NULL, NULL)");
  auto queue = pending_triage_items(*index_);
  ASSERT_TRUE(queue) << queue.error().display();
  EXPECT_EQ(*queue, (std::vector<std::string>{"/r/visual-done.md", "/r/audio-done.md"}));
}

TEST_F(RegistryQueuesTest, failed_lists_by_kind) {
  sql("INSERT INTO registry_items (file_path, item_type, captured_at, audio_status, visual_status) VALUES "
      "('/r/memo-old.md', 'voice_memo', 100, 'failed', NULL),"
      "('/r/video-new.md', 'video', 300, 'failed', 'failed'),"
      "('/r/photo.md', 'photo', 200, 'failed', 'failed'),"
      "('/r/memo-ok.md', 'voice_memo', 400, 'done', NULL)");
  auto audio = failed_audio_items(*index_);
  ASSERT_TRUE(audio);
  EXPECT_EQ(*audio, (std::vector<FailedItem>{{"/r/video-new.md", "video"}, {"/r/memo-old.md", "voice_memo"}}));
  auto visual = failed_visual_items(*index_);
  ASSERT_TRUE(visual);
  EXPECT_EQ(paths_of(*visual), (std::vector<std::string>{"/r/video-new.md", "/r/photo.md"}));

  // No identity is configured here, so every path belongs to the current one.
  struct Case {
    std::string kind;
    std::vector<std::string> paths;
  };
  for (const auto& c : std::vector<Case>{{"audio", {"/r/video-new.md", "/r/memo-old.md"}},
                                         {"visual", {"/r/video-new.md", "/r/photo.md"}},
                                         {"video", {}},
                                         {"", {}}}) {
    SCOPED_TRACE(c.kind);
    auto paths = failed_item_paths(*index_, c.kind);
    ASSERT_TRUE(paths) << paths.error().display();
    EXPECT_EQ(*paths, c.paths);
  }
}

TEST_F(RegistryQueuesTest, voice_memo_rows_are_read_by_their_rules_and_unreadable_ones_skipped) {
  sql("INSERT INTO registry_items (file_path, item_type, captured_at, audio_status, status, transcript_only, "
      "transcription_accepted, duration_secs, title) VALUES "
      "('/r/real-time.md', 'voice_memo', 1700000000.9, NULL, 'pending', 2, 0, 12.5, 'Call'),"
      "('/r/int-time.md', 'voice_memo', 1600000000, 'done', 'done', NULL, NULL, NULL, NULL),"
      "('/r/text-time.md', 'voice_memo', 'yesterday', 'done', 'done', NULL, NULL, NULL, NULL),"
      "('/r/far-future.md', 'voice_memo', 9000000000000000000, 'done', NULL, NULL, NULL, NULL, NULL),"
      "('/r/photo.md', 'photo', 1800000000, 'done', NULL, NULL, NULL, NULL, NULL)");
  auto memos = list_voice_memo_items(*index_);
  ASSERT_TRUE(memos) << memos.error().display();
  ASSERT_EQ(memos->size(), 3u);
  EXPECT_EQ((*memos)[0].file_path, "/r/far-future.md");
  EXPECT_EQ((*memos)[0].captured_at, std::nullopt);

  const auto& real = (*memos)[1];
  EXPECT_EQ(real.file_path, "/r/real-time.md");
  EXPECT_EQ(real.captured_at, std::chrono::sys_seconds(std::chrono::seconds(1700000000)));
  EXPECT_EQ(real.audio_status, "pending");
  EXPECT_EQ(real.transcript_only, true);
  EXPECT_EQ(real.transcription_accepted, false);
  EXPECT_EQ(real.duration_secs, 12.5);
  EXPECT_EQ(real.title, "Call");

  EXPECT_EQ((*memos)[2].file_path, "/r/int-time.md");
  EXPECT_EQ((*memos)[2].transcript_only, std::nullopt);
}

TEST_F(RegistryQueuesTest, lookups_by_source_and_period_and_counts) {
  for (int i = 0; i < 7; ++i)
    sql("INSERT INTO registry_items (file_path, item_type, source_file) VALUES ('/r/copy-" + std::to_string(i) +
        ".md', 'voice_memo', '/in/a.m4a')");
  auto sources = registry_files_for_source(*index_, "/in/a.m4a");
  ASSERT_TRUE(sources);
  EXPECT_EQ(sources->size(), 5u);
  EXPECT_TRUE(registry_files_for_source(*index_, "/in/none.m4a")->empty());

  sql("INSERT INTO registry_items (file_path, item_type, captured_at, visual_status, photo_uuid, is_hidden) VALUES "
      "('/r/p-pending.md', 'photo', 1000, 'pending', 'U1', NULL),"
      "('/r/p-processing.md', 'video', 1500, 'processing', NULL, NULL),"
      "('/r/p-done.md', 'photo', 1999, 'done', 'U2', 0),"
      "('/r/p-no-status.md', 'photo', 1200, NULL, 'U3', 1),"
      "('/r/p-at-end.md', 'photo', 2000, 'pending', NULL, NULL),"
      "('/r/memo.md', 'voice_memo', 1100, 'pending', NULL, NULL),"
      "('/r/t.md#entry-0', 'time_entry', 1100, NULL, NULL, NULL),"
      "('/r/t.md#entry-1', 'time_entry', 1100, NULL, NULL, NULL)");
  auto media = registry_media_between(*index_, 1000, 2000);
  ASSERT_TRUE(media);
  EXPECT_EQ(media->total, 4);
  std::vector<std::string> unfinished;
  for (const auto& m : media->unfinished) unfinished.push_back(m.file_path);
  std::sort(unfinished.begin(), unfinished.end());
  EXPECT_EQ(unfinished, (std::vector<std::string>{"/r/p-pending.md", "/r/p-processing.md"}));

  auto empty = registry_media_between(*index_, 1500, 1500);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->total, 0);
  EXPECT_TRUE(empty->unfinished.empty());

  EXPECT_EQ(*count_visible_photo_items(*index_), 2);
  EXPECT_EQ(*count_time_entry_items(*index_), 2);
}

TEST_F(RegistryQueuesTest, repair_puts_processing_back_to_pending_and_logs_every_run) {
  sql("INSERT INTO registry_items (file_path, item_type, status, audio_status, visual_status) VALUES "
      "('/r/a.md', 'voice_memo', 'processing', 'processing', NULL),"
      "('/r/b.md', 'photo', 'done', NULL, 'processing'),"
      "('/r/c.md', 'video', 'failed', 'done', 'processing')");
  testing::LogCapture first;
  auto reset = reset_stale_processing_items(*index_);
  ASSERT_TRUE(reset) << reset.error().display();
  EXPECT_EQ(*reset, 4);
  EXPECT_TRUE(first.contains("Reset stale processing entries: audio=1, visual=2, status=1 (total=4) in "));
  EXPECT_TRUE(first.contains("SQLite WAL checkpoint complete"));
  {
    auto connection = index_->lock();
    auto stmt = connection->prepare(
        "SELECT COUNT(*) FROM registry_items WHERE 'processing' IN (status, audio_status, visual_status)");
    ASSERT_TRUE(stmt && stmt->step());
    EXPECT_EQ(stmt->column_int64(0), 0);
  }

  testing::LogCapture second;
  EXPECT_EQ(*reset_stale_processing_items(*index_), 0);
  EXPECT_TRUE(second.contains("Reset stale processing entries: audio=0, visual=0, status=0 (total=0) in "));
  EXPECT_FALSE(second.contains("SQLite WAL checkpoint"));
}

// The work-queue statements must not walk the whole table where the schema has an
// index they can use: the statements each call runs are captured and explained.
TEST_F(RegistryQueuesTest, work_queue_queries_search_an_index) {
  std::vector<std::string> statements;
  {
    auto connection = index_->lock();
    sqlite3_trace_v2(
        connection->native(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void* stmt, void*) {
          static_cast<std::vector<std::string>*>(ctx)->push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
          return 0;
        },
        &statements);
  }
  ASSERT_TRUE(pending_audio_items(*index_, AudioQueueScope::all));
  ASSERT_TRUE(pending_audio_items(*index_, AudioQueueScope::app_recorded_only));
  ASSERT_TRUE(pending_visual_items(*index_));
  ASSERT_TRUE(pending_triage_items(*index_));
  ASSERT_TRUE(registry_queue_positions(*index_));
  ASSERT_TRUE(failed_audio_items(*index_));
  ASSERT_TRUE(failed_visual_items(*index_));
  ASSERT_TRUE(registry_files_for_source(*index_, "x"));
  ASSERT_TRUE(registry_media_between(*index_, 0, 1));
  auto connection = index_->lock();
  sqlite3_trace_v2(connection->native(), 0, nullptr, nullptr);
  ASSERT_EQ(statements.size(), 10u);
  for (const auto& statement : statements) {
    SCOPED_TRACE(statement);
    auto plan = connection->prepare("EXPLAIN QUERY PLAN " + statement);
    ASSERT_TRUE(plan) << plan.error().display();
    std::string details;
    while (true) {
      auto step = plan->step();
      ASSERT_TRUE(step);
      if (*step == utils::Statement::Step::done) break;
      details += std::string(plan->column_text(3)) + "\n";
    }
    // An index is read (searched, or scanned when it is a small partial one of the
    // queue); the table itself is never walked.
    EXPECT_NE(details.find("registry_items USING"), std::string::npos) << details;
    EXPECT_EQ(details.find("SCAN registry_items\n"), std::string::npos) << details;
  }
}

}  // namespace
}  // namespace lumvale::services
