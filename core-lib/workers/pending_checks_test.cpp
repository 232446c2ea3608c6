#include "core-lib/workers/pending_checks.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <chrono>

#include "core-lib/utils/asset_note.h"
#include "core-lib/workers/transcription_helpers.h"
#include "core/models/asset/note_lock.h"
#include "core/testing/temp_dir.h"
#include "platform/testing/scoped_env.h"

namespace lumvale::workers {
namespace {

using lumvale::testing::read_file;
using lumvale::testing::TempDir;

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A lock of another computer taken two hours ago: it no longer holds.
std::string stale_lock() { return fmt::format("elsewhere-host:4242:{}", now_seconds() - 7200); }
// A lock of this process: it holds.
std::string live_lock() { return asset::make_lock_value(); }

class PendingChecksTest : public ::testing::Test {
 protected:
  std::filesystem::path note(std::string_view rel, std::string_view fields, std::string_view body = "") {
    return dir_.write(rel, "---\nstatus: pending\n" + std::string(fields) + "---\n" + std::string(body));
  }
  TempDir dir_;
};

TEST_F(PendingChecksTest, eligibility_by_audio_status_and_lock) {
  struct Case {
    const char* name;
    std::string fields;
    PendingVerdict expected;
  };
  const Case cases[] = {
      {"pending, no lock", "audio_status: pending\n", PendingVerdict::pending},
      {"pending, stale lock", "audio_status: pending\nlock: " + stale_lock() + "\n", PendingVerdict::pending},
      {"pending, live lock", "audio_status: pending\nlock: " + live_lock() + "\n", PendingVerdict::locked},
      {"stuck: processing, no lock", "audio_status: processing\n", PendingVerdict::pending},
      {"stuck: processing, stale lock", "audio_status: processing\nlock: " + stale_lock() + "\n",
       PendingVerdict::pending},
      {"processing, live lock", "audio_status: processing\nlock: " + live_lock() + "\n",
       PendingVerdict::not_pending},
      {"done", "audio_status: done\n", PendingVerdict::not_pending},
      {"failed", "audio_status: failed\n", PendingVerdict::not_pending},
      {"not applicable", "audio_status: not_applicable\n", PendingVerdict::not_pending},
      {"cancelled", "audio_status: cancelled\n", PendingVerdict::not_pending},
      {"no audio status", "", PendingVerdict::not_pending},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto video = note(fmt::format("photos/v{}.md", i), c.fields);
    auto memo = note(fmt::format("voice/m{}.md", i), c.fields);
    ++i;
    EXPECT_EQ(check_pending_video(video).verdict, c.expected);
    EXPECT_EQ(check_pending_voice_memo(memo).verdict, c.expected);
  }
}

TEST_F(PendingChecksTest, unreadable_notes_are_not_pending) {
  auto broken = dir_.write("voice/broken.md", "---\nstatus: [unclosed\n---\n");
  auto no_block = dir_.write("voice/plain.md", "just words\n");
  for (const auto& p : {broken, no_block, dir_ / "voice/missing.md"}) {
    SCOPED_TRACE(p.string());
    EXPECT_EQ(check_pending_voice_memo(p).verdict, PendingVerdict::not_pending);
    EXPECT_EQ(check_pending_video(p).verdict, PendingVerdict::not_pending);
  }
}

TEST_F(PendingChecksTest, a_voice_memo_whose_recording_is_gone_is_inaccessible) {
  auto sound = dir_.write("Media/memo.m4a", "audio");
  auto with_sound = note("voice/a.md", "audio_status: pending\nsource_file: " + sound.string() +
                                           "\nvoice_source: app_recorded\n");
  auto gone = note("voice/b.md", "audio_status: pending\nsource_file: " + (dir_ / "Media/gone.m4a").string() +
                                     "\nvoice_source: app_recorded\n");
  // Without voice_source there is no test of the recording.
  auto untested =
      note("voice/c.md", "audio_status: pending\nsource_file: " + (dir_ / "Media/gone.m4a").string() + "\n");

  auto a = check_pending_voice_memo(with_sound);
  ASSERT_EQ(a.verdict, PendingVerdict::pending);
  EXPECT_TRUE(a.item->app_recorded);
  EXPECT_EQ(a.item->kind, ItemKind::voice_memo);
  EXPECT_EQ(a.item->path, with_sound);
  EXPECT_EQ(a.item->captured_at, std::nullopt);
  EXPECT_EQ(check_pending_voice_memo(gone).verdict, PendingVerdict::inaccessible);
  auto c = check_pending_voice_memo(untested);
  EXPECT_EQ(c.verdict, PendingVerdict::pending);
  EXPECT_FALSE(c.item->app_recorded);
}

TEST_F(PendingChecksTest, sort_text_falls_back_from_captured_to_created_to_file_name_to_epoch) {
  struct Case {
    const char* file;
    const char* fields;
    const char* voice_expected;
    const char* video_expected;
  };
  const Case cases[] = {
      {"n1.md", "captured_at: 2024-01-02T03:04:05Z\nmd_created_at: 2023-01-01T00:00:00Z\n",
       "2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z"},
      {"n2.md", "md_created_at: 2023-01-01T00:00:00Z\n", "2023-01-01T00:00:00Z", "2023-01-01T00:00:00Z"},
      {"20240501-093015.md", "", "2024-05-01T09:30:15Z", "1970-01-01T00:00:00Z"},
      {"plain.md", "", "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto p = note(c.file, std::string("audio_status: pending\n") + c.fields);
    auto voice = check_pending_voice_memo(p);
    auto video = check_pending_video(p);
    ASSERT_TRUE(voice.is_pending() && video.is_pending());
    EXPECT_EQ(voice.sort_text, c.voice_expected);
    EXPECT_EQ(video.sort_text, c.video_expected);
    EXPECT_EQ(video.item->kind, ItemKind::video);
    EXPECT_FALSE(video.item->app_recorded);
  }
}

TEST_F(PendingChecksTest, whole_note_writers_round_trip_with_the_transcript_section) {
  asset::AssetFrontmatter fm;
  fm.status = asset::AssetStatus::done;
  fm.audio_status = asset::AudioStatus::done;
  fm.visual_status = asset::VisualStatus::not_applicable;
  auto memo = note("voice/memo.md", "audio_status: processing\n", "# old body\n");
  ASSERT_TRUE(write_voice_memo_note(memo, fm, "Hello there."));
  EXPECT_EQ(read_file(memo),
            "---\nstatus: done\nvisual_status: not_applicable\naudio_status: done\n---\n"
            "# Voice Memo\n\n## Transcription\n\nHello there.");
  auto back = utils::read_asset_note(read_file(memo));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->transcription, "Hello there.");  // from the body section
  EXPECT_EQ(back->audio_status, asset::AudioStatus::done);

  // A failed transcription: the body is laid out again with an empty section, which
  // does not count as a transcript.
  fm.status = asset::AssetStatus::failed;
  fm.audio_status = asset::AudioStatus::failed;
  fm.transcription_error = "engine gone";
  ASSERT_TRUE(write_voice_memo_note(memo, fm, ""));
  std::string text = read_file(memo);
  EXPECT_TRUE(text.ends_with("---\n# Voice Memo\n\n## Transcription\n\n")) << text;
  auto failed = utils::read_asset_note(text);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, asset::AssetStatus::failed);
  EXPECT_EQ(failed->transcription_error, "engine gone");
  EXPECT_FALSE(failed->transcription);
  EXPECT_FALSE(has_transcript_on_disk(*failed));
}

TEST_F(PendingChecksTest, video_note_bodies) {
  asset::AssetFrontmatter fm;
  EXPECT_EQ(video_note_body(fm, "words", 1234),
            "# Audio/Video Transcription\n\n## Audio Transcription\n\nwords");
  fm.photo_uuid = "ABC-1";
  EXPECT_EQ(video_note_body(fm, "words", 1234),
            "# Video Memory\n\n![Video](http://127.0.0.1:1234/photos/ABC-1)\n\n## Visual Description\n\n"
            "*Pending caption...*\n\n## Audio Transcription\n\nwords");
  fm.caption = "A beach.";
  EXPECT_EQ(video_note_body(fm, "", 1234),
            "# Video Memory\n\n![Video](http://127.0.0.1:1234/photos/ABC-1)\n\n## Visual Description\n\n"
            "A beach.\n\n## Audio Transcription\n\n");

  // No port file: the video is linked at the fixed fall-back port.
  platform::testing::ScopedEnv env;
  for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
    env.set(v, (dir_ / "home").string());
  env.set("LV_CONFIG_DIR", dir_.mkdir("vault/.scribbet").string());
  auto video = note("media/v.md", "audio_status: processing\nphoto_uuid: ABC-1\n");
  ASSERT_TRUE(write_video_note(video, fm, "hi"));
  EXPECT_NE(read_file(video).find("](http://127.0.0.1:21435/photos/ABC-1)"), std::string::npos);
  auto back = utils::read_asset_note(read_file(video));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->transcription, "hi");  // from the "## Audio Transcription" section
}

TEST_F(PendingChecksTest, write_frontmatter_only_keeps_the_body_and_refuses_broken_notes) {
  auto memo = note("voice/m.md", "audio_status: pending\n",
                   "\n# Voice Memo\n\n## Transcription\n\n_Pending transcription..._\n");
  asset::AssetFrontmatter fm;
  fm.status = asset::AssetStatus::processing;
  fm.audio_status = asset::AudioStatus::processing;
  fm.lock = "host:1:2";
  ASSERT_TRUE(write_frontmatter_only(memo, fm));
  EXPECT_EQ(read_file(memo),
            "---\nstatus: processing\naudio_status: processing\nlock: host:1:2\n---\n"
            "\n# Voice Memo\n\n## Transcription\n\n_Pending transcription..._\n");

  auto broken = dir_.write("voice/broken.md", "---\nstatus: pending\n");
  auto r = write_frontmatter_only(broken, fm);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Invalid markdown format");
  EXPECT_EQ(read_file(broken), "---\nstatus: pending\n");
}

}  // namespace
}  // namespace lumvale::workers
