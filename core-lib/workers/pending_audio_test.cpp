#include "core-lib/workers/pending_audio.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <algorithm>

#include "core-lib/services/config_service.h"
#include "core-lib/services/registry_writes.h"
#include "core-lib/services/testing/registry_test.h"
#include "core-lib/utils/log_limiter.h"
#include "core-lib/utils/paths.h"
#include "core/models/asset/note_lock.h"
#include "core/testing/log_capture.h"

namespace lumvale::workers {
namespace {

namespace fs = std::filesystem;

// A vault whose active identity is "ann" (folder ann/local/<device>), with an open
// registry index over its registry folder.
class PendingAudioTest : public services::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    auto cfg = config::default_app_config();
    cfg.lumvale_path = (dir_ / "vault").string();
    cfg.identities.push_back({"ann", "Ann", "2024-01-01T00:00:00Z", true, std::nullopt});
    cfg.active_identity_id = "ann";
    ASSERT_TRUE(services::save_app_config(cfg));
    services::clear_config_cache();
    own_ = "ann/local/" + utils::device_name();
  }

  fs::path registry() const { return dir_ / "vault/Registry"; }

  // A note below the registry folder, written and indexed.
  fs::path item(const std::string& rel, const std::string& fields, bool indexed = true) {
    auto p = dir_.write("vault/Registry/" + rel, "---\nstatus: pending\n" + fields + "---\n");
    if (indexed) {
      auto done = services::insert_registry_item(*index_, p);
      EXPECT_TRUE(done) << done.error().display();
    }
    return p;
  }

  static std::vector<fs::path> paths(const std::vector<PendingAudioItem>& items) {
    std::vector<fs::path> out;
    for (const auto& i : items) out.push_back(i.path);
    return out;
  }

  // Puts another line under the scan's log key, so that the scan's next line is due
  // whatever ran before in this process.
  static void fresh_scan_log() { utils::once_per_ten_minutes("whisper.scan", "a line of an earlier scan"); }

  std::string own_;
};

TEST_F(PendingAudioTest, index_candidates_are_verified_on_disk_in_query_order) {
  testing::LogCapture logs;
  auto sound = dir_.write("vault/Media/memo-1.m4a", "x");
  auto ordinary =
      item(own_ + "/voice/2024/01/01/old.md", "audio_status: pending\ncaptured_at: 2024-01-01T10:00:00Z\n");
  auto video = item(own_ + "/media/2024/02/01/clip.md",
                    "audio_status: pending\nmedia_type: video\ncaptured_at: 2024-02-01T10:00:00Z\n");
  auto app = item(own_ + "/voice/2023/01/01/memo-1.md",
                  "audio_status: pending\nvoice_source: app_recorded\nsource_file: " + sound.string() +
                      "\ncaptured_at: 2023-01-01T10:00:00Z\n");
  item(own_ + "/voice/2024/03/01/done.md", "audio_status: done\n");
  item(own_ + "/voice/2024/03/02/held.md", "audio_status: pending\nlock: " + asset::make_lock_value() + "\n");
  auto gone1 = item(own_ + "/voice/2024/03/03/gone1.md", "audio_status: pending\n");
  auto gone2 = item(own_ + "/voice/2024/03/04/gone2.md", "audio_status: pending\n");
  fs::remove(gone1);
  fs::remove(gone2);
  // Another identity's note is neither offered nor counted.
  item("bob/local/other/voice/2024/01/01/bob.md", "audio_status: pending\n");
  // A memo whose recording is gone.
  item(own_ + "/voice/2024/03/05/lost.md",
       "audio_status: pending\nvoice_source: app_recorded\nsource_file: " +
           (dir_ / "vault/Media/lost.m4a").string() + "\n");

  fresh_scan_log();
  auto found = scan_pending_audio(registry(), index_, false);
  EXPECT_EQ(paths(found), (std::vector<fs::path>{app, video, ordinary}));
  ASSERT_EQ(found.size(), 3u);
  EXPECT_TRUE(found[0].app_recorded);
  EXPECT_EQ(found[0].kind, ItemKind::voice_memo);
  EXPECT_EQ(found[0].captured_at, 1672567200);  // from the registry row
  EXPECT_EQ(found[1].kind, ItemKind::video);
  EXPECT_FALSE(found[1].app_recorded);
  EXPECT_TRUE(logs.contains(
      "Whisper scan (via index): 7 candidates => 3 pending (2 voice, 1 video), 0 not pending, 1 locked, "
      "1 inaccessible, 2 missing"))
      << "summary not logged";
  EXPECT_FALSE(logs.contains("falling back to full file scan"));

  // Only app recordings: the query filters.
  EXPECT_EQ(paths(scan_pending_audio(registry(), index_, true)), (std::vector<fs::path>{app}));
}

TEST_F(PendingAudioTest, an_index_without_pending_rows_gives_nothing_and_logs_once) {
  item(own_ + "/voice/2024/03/01/done.md", "audio_status: done\n");
  // A pending note the index does not know about: no file scan follows an answer.
  item(own_ + "/voice/2024/03/01/unindexed.md", "audio_status: pending\n", false);
  fresh_scan_log();
  testing::LogCapture logs;
  EXPECT_TRUE(scan_pending_audio(registry(), index_, false).empty());
  EXPECT_TRUE(scan_pending_audio(registry(), index_, false).empty());
  int lines = 0;
  for (const auto& l : logs.lines())
    if (l.message == "Whisper processor: Registry index reports no pending audio assets") ++lines;
  EXPECT_EQ(lines, 1);
}

TEST_F(PendingAudioTest, candidates_that_all_vanished_give_an_empty_list_without_a_file_scan) {
  auto a = item(own_ + "/voice/2024/03/03/gone-a.md", "audio_status: pending\n");
  auto b = item(own_ + "/voice/2024/03/04/gone-b.md", "audio_status: pending\n");
  fs::remove(a);
  fs::remove(b);
  fresh_scan_log();
  testing::LogCapture logs;
  EXPECT_TRUE(scan_pending_audio(registry(), index_, false).empty());
  EXPECT_TRUE(
      logs.contains("2 candidates => 0 pending (0 voice, 0 video), 0 not pending, 0 locked, 0 "
                    "inaccessible, 2 missing"));
  EXPECT_FALSE(logs.contains("falling back"));
}

TEST_F(PendingAudioTest, without_an_index_the_folders_are_walked_in_priority_order) {
  auto sound = dir_.write("vault/Media/memo-2.m4a", "x");
  // Found in folder order; sorted by priority, then capture text (latest first).
  auto older = item(own_ + "/voice/2024/01/01/older.md",
                    "audio_status: pending\ncaptured_at: 2024-01-01T00:00:00Z\n", false);
  auto newer = item(own_ + "/voice/2024/01/02/newer.md",
                    "audio_status: pending\ncaptured_at: 2024-01-02T00:00:00Z\n", false);
  auto app =
      item(own_ + "/voice/2023/01/01/app.md",
           "audio_status: pending\nvoice_source: app_recorded\nsource_file: " + sound.string() + "\n", false);
  auto media_video =
      item(own_ + "/media/2024/01/01/clip.md", "audio_status: processing\nmedia_type: video\n", false);
  auto photo_video = item(own_ + "/photos/2024/01/01/live.md",
                          "audio_status: pending\ncaptured_at: 2025-01-01T00:00:00Z\n", false);
  item(own_ + "/voice/2024/01/03/done.md", "audio_status: done\n", false);
  item(own_ + "/photos/2024/01/02/still.md", "visual_status: pending\n", false);

  testing::LogCapture logs;
  auto found = scan_pending_audio(registry(), nullptr, false);
  EXPECT_EQ(paths(found), (std::vector<fs::path>{app, media_video, newer, older, photo_video}));
  EXPECT_TRUE(logs.contains("Whisper: Registry index unavailable, falling back to full file scan"));
  EXPECT_TRUE(
      logs.contains("Whisper scan (file scan fallback): 5 voice .md, 2 photo .md => 5 pending (4 voice, 1 "
                    "video), 2 already done, 0 locked, 0 inaccessible"));
  ASSERT_EQ(found.size(), 5u);
  EXPECT_EQ(found[1].kind, ItemKind::video);  // the media-folder note, through the video check
  EXPECT_EQ(found[4].kind, ItemKind::video);

  EXPECT_EQ(paths(scan_pending_audio(registry(), nullptr, true)), (std::vector<fs::path>{app}));
}

TEST_F(PendingAudioTest, a_failed_query_falls_back_to_the_file_scan) {
  auto memo = item(own_ + "/voice/2024/01/01/m.md", "audio_status: pending\n", false);
  {
    auto c = index_->lock();
    ASSERT_TRUE(c->exec("DROP TABLE registry_items"));
  }
  testing::LogCapture logs;
  EXPECT_EQ(paths(scan_pending_audio(registry(), index_, false)), (std::vector<fs::path>{memo}));
  EXPECT_TRUE(logs.contains("Whisper: Failed to query registry index: "));
}

TEST_F(PendingAudioTest, no_identity_means_an_empty_file_scan) {
  auto cfg = config::default_app_config();
  cfg.lumvale_path = (dir_ / "vault").string();
  ASSERT_TRUE(services::save_app_config(cfg));
  services::clear_config_cache();
  item(own_ + "/voice/2024/01/01/m.md", "audio_status: pending\n", false);
  testing::LogCapture logs;
  EXPECT_TRUE(scan_pending_audio(registry(), nullptr, false).empty());
  EXPECT_TRUE(logs.contains("Whisper: No voice directories found for current account in registry path: "));
}

}  // namespace
}  // namespace lumvale::workers
