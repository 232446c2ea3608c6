#include "core-lib/workers/media_watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core-lib/daemon/daemon_state.h"
#include "core-lib/daemon/testing/daemon_sandbox.h"
#include "core-lib/services/config_service.h"
#include "core-lib/services/registry_queues.h"
#include "core-lib/services/testing/registry_test.h"
#include "core-lib/services/transcription_workflow.h"
#include "core-lib/utils/frontmatter.h"

namespace lumvale::workers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void append(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << bytes;
}

// Polls until `done` holds, for a generous while.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(MediaWatcherRules, media_kinds_packages_and_live_photos) {
  const std::pair<std::string_view, std::optional<MediaKind>> kinds[] = {
      {"JPG", MediaKind::image}, {"jpg", MediaKind::image},  {"heic", MediaKind::image},
      {"webm", MediaKind::audio}, {"qta", MediaKind::audio}, {"WAV", MediaKind::audio},
      {"MOV", MediaKind::video},  {"mkv", MediaKind::video}, {"tif", std::nullopt},
      {"txt", std::nullopt},      {"", std::nullopt},        {"md", std::nullopt},
  };
  for (const auto& [ext, kind] : kinds) {
    SCOPED_TRACE(ext);
    EXPECT_EQ(media_kind_for_extension(ext), kind);
  }
  EXPECT_TRUE(is_library_package_name("Photos Library.photoslibrary"));
  EXPECT_TRUE(is_library_package_name("Catalog.LRDATA"));
  EXPECT_FALSE(is_library_package_name("photoslibrary"));
  EXPECT_FALSE(is_library_package_name("Pictures"));

  lumvale::testing::TempDir dir;
  dir.write("IMG_0001.HEIC", "x");
  const fs::path live = dir.write("IMG_0001.MOV", "x");
  const fs::path clip = dir.write("clip.mov", "x");
  dir.write("IMG_0002.JPG", "x");
  const fs::path mp4 = dir.write("IMG_0002.MP4", "x");
  EXPECT_TRUE(is_live_photo_video(live));
  EXPECT_FALSE(is_live_photo_video(clip));
  EXPECT_FALSE(is_live_photo_video(mp4));
}

class MediaWatcherTest : public services::RegistryTest {
 protected:
  void SetUp() override {
    services::RegistryTest::SetUp();
    auto config = services::load_app_config();
    ASSERT_TRUE(config) << config.error().display();
    config->identities.push_back(config::Identity{"me", "Me", "2024-01-01T00:00:00Z", true, std::nullopt});
    config->active_identity_id = "me";
    ASSERT_TRUE(services::save_app_config(*config));
  }

  config::AppConfig reload_config() {
    services::clear_config_cache();
    auto config = services::load_app_config();
    EXPECT_TRUE(config.has_value());
    return config ? *config : config::AppConfig{};
  }

  MediaWatcherContext context() {
    MediaWatcherContext c;
    c.registry_folder = dir_ / "vault/Registry";
    c.emitter = emitter_;
    c.registry = [this] { return index_open_ ? index_ : nullptr; };
    c.processing_wakeup = wakeup_;
    return c;
  }

  MediaWatcherOptions options() {
    MediaWatcherOptions o;
    o.settle = 50ms;
    o.rescan = rescan_;
    return o;
  }

  // Runs passes until one creates a note (or the deadline passes); returns that pass.
  MediaPassSummary pass_until_created(MediaWatcher& watcher) {
    MediaPassSummary last;
    eventually([&] {
      last = watcher.run_pass();
      return last.created > 0 || last.failed > 0;
    });
    return last;
  }

  std::vector<fs::path> notes() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir_ / "vault/Registry", ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".md") out.push_back(it->path());
    std::ranges::sort(out);
    return out;
  }

  std::vector<std::string> media_detected() {
    std::vector<std::string> out;
    for (const auto& e : emitter_->events())
      if (e.starts_with("media-detected ")) out.push_back(e);
    return out;
  }

  std::shared_ptr<daemon::testing::RecordingEmitter> emitter_ = std::make_shared<daemon::testing::RecordingEmitter>();
  std::shared_ptr<daemon::WakeSignal> wakeup_ = std::make_shared<daemon::WakeSignal>();
  std::shared_ptr<daemon::WakeSignal> rescan_ = std::make_shared<daemon::WakeSignal>();
  bool index_open_ = true;
};

TEST_F(MediaWatcherTest, a_new_recording_becomes_exactly_one_indexed_pending_note) {
  MediaWatcher watcher(context(), options());
  ASSERT_TRUE(watcher.start());
  const fs::path wav = dir_.write("vault/Media/rec.wav", "RIFF-sound");

  const MediaPassSummary created = pass_until_created(watcher);
  EXPECT_EQ(created.created, 1);
  EXPECT_EQ(created.failed, 0);
  const auto filed = notes();
  ASSERT_EQ(filed.size(), 1u);
  const fs::path note = filed[0];
  EXPECT_EQ(note.filename(), "rec.md");
  EXPECT_EQ(note.parent_path().parent_path().parent_path().parent_path().filename(), "media");

  auto fm = utils::parse_asset_frontmatter(read_file(note));
  ASSERT_TRUE(fm) << fm.error().display();
  EXPECT_EQ(fm->status, asset::AssetStatus::pending);
  EXPECT_EQ(fm->audio_status, asset::AudioStatus::pending);
  EXPECT_EQ(fm->visual_status, asset::VisualStatus::not_applicable);
  EXPECT_EQ(fm->voice_source, asset::VoiceSource::media_folder);
  EXPECT_EQ(fm->media_type, "audio");
  EXPECT_EQ(fm->source_file, wav.string());
  EXPECT_EQ(fm->identity, "me");
  EXPECT_TRUE(fm->captured_at.has_value());
  EXPECT_NE(read_file(note).find("# Voice Memo\n\n*Pending transcription...*\n"), std::string::npos);

  // Indexed as a recording waiting for transcription, announced, and the
  // transcription side woken.
  auto pending = services::pending_audio_items(*index_, services::AudioQueueScope::all);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].file_path, note.string());
  EXPECT_EQ((*pending)[0].item_type, "voice_memo");
  EXPECT_EQ(media_detected().size(), 1u);
  EXPECT_TRUE(wakeup_->wait_for(0ms));

  // Later passes leave it alone; so does a watcher started afresh (a daemon restart),
  // with the index open or not.
  EXPECT_EQ(watcher.run_pass().created, 0);
  MediaWatcher restarted(context(), options());
  ASSERT_TRUE(restarted.start());
  MediaPassSummary after_restart;
  eventually([&] {
    after_restart = restarted.run_pass();
    return after_restart.skipped > 0;
  });
  EXPECT_EQ(after_restart.skipped, 1);
  EXPECT_EQ(after_restart.created, 0);
  index_open_ = false;
  MediaWatcher without_index(context(), options());
  ASSERT_TRUE(without_index.start());
  MediaPassSummary no_index;
  eventually([&] {
    no_index = without_index.run_pass();
    return no_index.skipped > 0;
  });
  EXPECT_EQ(no_index.created, 0);
  EXPECT_EQ(notes().size(), 1u);
  EXPECT_EQ(media_detected().size(), 1u);
}

TEST_F(MediaWatcherTest, a_recording_the_app_uploaded_is_not_filed_a_second_time) {
  services::AppRecordedMemo memo;
  memo.bytes = "RIFF-upload";
  memo.extension = "wav";
  memo.created_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  memo.index = index_;
  auto saved = services::save_app_recorded_voice_memo(memo);
  ASSERT_TRUE(saved) << saved.error().display();
  ASSERT_EQ(notes().size(), 1u);

  MediaWatcher watcher(context(), options());
  ASSERT_TRUE(watcher.start());
  MediaPassSummary pass;
  eventually([&] {
    pass = watcher.run_pass();
    return pass.skipped > 0 || pass.created > 0;
  });
  EXPECT_EQ(pass.skipped, 1);
  EXPECT_EQ(pass.created, 0);
  EXPECT_EQ(notes(), std::vector<fs::path>{*saved});
}

TEST_F(MediaWatcherTest, a_file_still_growing_is_not_taken_until_it_settles) {
  MediaWatcher watcher(context(), options());
  ASSERT_TRUE(watcher.start());
  const fs::path wav = dir_.write("vault/Media/live.wav", "RIFF");
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const MediaPassSummary pass = watcher.run_pass();
    EXPECT_EQ(pass.created, 0);
    EXPECT_EQ(pass.unsettled, 1);
    EXPECT_TRUE(notes().empty());
    std::this_thread::sleep_for(60ms);  // past `settle`: only the growth keeps it back
    append(wav, std::string(1000, 'x'));
  }
  EXPECT_EQ(pass_until_created(watcher).created, 1);
  ASSERT_EQ(notes().size(), 1u);
  EXPECT_EQ(watcher.run_pass().created, 0);
}

TEST_F(MediaWatcherTest, what_is_looked_at_and_what_is_not) {
  auto config = reload_config();
  config.media_folders = std::vector<std::string>{(dir_ / "pictures").string()};
  ASSERT_TRUE(services::save_app_config(config));
  dir_.write("vault/Media/sub/deep.wav", "x");           // below Media: not looked at
  dir_.write("vault/Media/.hidden.wav", "x");
  dir_.write("vault/Media/notes.txt", "x");
  dir_.write("pictures/.thumbnails/thumb.jpg", "x");
  dir_.write("pictures/Photos Library.photoslibrary/in.jpg", "x");
  dir_.write("pictures/IMG_0001.HEIC", "x");
  dir_.write("pictures/IMG_0001.MOV", "x");              // the live photo's moving half
  dir_.write("pictures/trip/clip.mov", "x");
  dir_.write("pictures/scan.tif", "x");

  MediaWatcher watcher(context(), options());
  ASSERT_TRUE(watcher.start());
  MediaPassSummary total;
  eventually([&] {
    const MediaPassSummary pass = watcher.run_pass();
    total.created += pass.created;
    total.failed += pass.failed;
    return total.created + total.failed >= 2;
  });
  EXPECT_EQ(total.created, 2);
  std::vector<std::string> names;
  for (const auto& n : notes()) names.push_back(n.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"IMG_0001.md", "clip.md"}));
  for (const auto& n : notes()) {
    auto fm = utils::parse_asset_frontmatter(read_file(n));
    ASSERT_TRUE(fm);
    if (n.filename() == "clip.md") {
      EXPECT_EQ(fm->media_type, "video");
      EXPECT_EQ(fm->visual_status, asset::VisualStatus::pending);
      EXPECT_EQ(fm->audio_status, asset::AudioStatus::pending);
    } else {
      EXPECT_EQ(fm->media_type, "photo");
      EXPECT_EQ(fm->audio_status, asset::AudioStatus::not_applicable);
      EXPECT_FALSE(fm->voice_source.has_value());
    }
  }
}

TEST_F(MediaWatcherTest, a_link_in_media_is_taken_only_when_it_leads_into_a_recording_folder) {
  const fs::path secret = dir_.write("elsewhere/diary.m4a", "private words");
  const fs::path kept = dir_.write("vault/Media/sub/kept.wav", "RIFF-sound");
  const fs::path media = dir_ / "vault/Media";
  fs::create_symlink(secret, media / "planted.m4a");
  fs::create_symlink("../../elsewhere/diary.m4a", media / "relative.m4a");
  fs::create_symlink(media / "relative.m4a", media / "chained.m4a");
  fs::create_symlink(kept, media / "alias.wav");

  MediaWatcher watcher(context(), options());
  ASSERT_TRUE(watcher.start());
  EXPECT_EQ(pass_until_created(watcher).created, 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(watcher.run_pass().created, 0);

  const auto filed = notes();
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(filed[0].filename(), "alias.md");
  auto fm = utils::parse_asset_frontmatter(read_file(filed[0]));
  ASSERT_TRUE(fm);
  EXPECT_EQ(fm->source_file, (media / "alias.wav").string());
  EXPECT_EQ(media_detected().size(), 1u);
  EXPECT_EQ(read_file(secret), "private words");
}

TEST_F(MediaWatcherTest, the_running_watcher_files_a_new_file_when_asked_and_stops_promptly) {
  {
    std::jthread worker = start_media_watcher(context(), [this] {
      MediaWatcherOptions o = options();
      o.period = 3600s;  // only the rescan and the settle re-check make passes here
      return o;
    }());
    ASSERT_TRUE(eventually([&] { return fs::is_directory(dir_ / "vault/Media"); }));
    dir_.write("vault/Media/asked.m4a", "m4a-bytes");
    rescan_->notify();
    EXPECT_TRUE(eventually([&] { return notes().size() == 1; }));
  }  // the thread is stopped and joined here
  EXPECT_EQ(notes().size(), 1u);
  EXPECT_EQ(media_detected().size(), 1u);
}

TEST_F(MediaWatcherTest, without_an_active_identity_the_worker_ends_after_making_the_media_folder) {
  auto config = reload_config();
  config.active_identity_id.reset();
  ASSERT_TRUE(services::save_app_config(config));
  MediaWatcher watcher(context(), options());
  EXPECT_FALSE(watcher.start());
  EXPECT_TRUE(fs::is_directory(dir_ / "vault/Media"));
}

}  // namespace
}  // namespace lumvale::workers
