#include "core-lib/workers/video_audio.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "core-lib/integrations/ffmpeg.h"
#include "core-lib/integrations/testing/media_fixtures.h"
#include "core-lib/utils/paths.h"
#include "core/testing/temp_dir.h"
#include "platform/testing/scoped_env.h"

namespace lumvale::workers {
namespace {

namespace fs = std::filesystem;
using integrations::TranscribeError;
using namespace std::chrono_literals;

// What the scripted engine saw of one transcription request.
struct EngineCall {
  fs::path audio;
  bool audio_existed = false;
  std::uintmax_t audio_size = 0;
  std::optional<std::string> language;
  bool translate = false;
  integrations::PreemptFlag preempt;
};

// An engine that answers from a script and records what it was asked.
struct ScriptedEngine {
  bool running = false;
  int ensure_calls = 0;
  std::vector<EngineCall> calls;
  integrations::TranscribeOutcome answer = integrations::TranscriptionResult{"hello there", {}, "en", 1.0};
  std::vector<integrations::TranscriptionProgress> progress;  // handed to the callback first

  SpeechEngineCalls calls_object() {
    SpeechEngineCalls c;
    c.is_running = [this] { return running; };
    c.ensure_ready = [this]() -> Result<void> {
      ++ensure_calls;
      return {};
    };
    c.transcribe = [this](const fs::path& audio, const std::optional<std::string>& language, bool translate,
                          integrations::PreemptFlag preempt, integrations::ProgressCallback on_progress) {
      std::error_code ec;
      EngineCall call{audio, fs::exists(audio), 0, language, translate, preempt};
      if (call.audio_existed) call.audio_size = fs::file_size(audio, ec);
      calls.push_back(call);
      for (const auto& p : progress)
        if (on_progress) on_progress(p);
      return answer;
    };
    c.reset = [] {};
    return c;
  }
};

class VideoAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!integrations::find_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    temp_ = dir_.mkdir("tmp");
    note_ =
        dir_.write("vault/media/clip.md", "---\nstatus: processing\naudio_status: processing\n---\n\nbody\n");
  }

  VideoTranscriptionRequest request(const asset::AssetFrontmatter& fm) {
    VideoTranscriptionRequest r;
    r.note_path = note_;
    r.frontmatter = &fm;
    r.language = "auto";
    r.events = [this](std::string_view name, const nlohmann::json& payload) {
      events_.emplace_back(std::string(name), payload);
    };
    r.temp_folder = temp_;
    r.recording_folders = {dir_ / "videos"};
    return r;
  }

  std::vector<std::string> details() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events_) {
      EXPECT_EQ(name, "asset-status-updated");
      EXPECT_EQ(payload.at("file_path"), note_.string());
      EXPECT_EQ(payload.at("item_type"), "video");
      out.push_back(payload.at("detail").is_string() ? payload.at("detail").get<std::string>() : "null");
    }
    return out;
  }

  fs::path make_video(std::string_view name, bool with_sound) {
    fs::path out = dir_ / "videos" / name;
    fs::create_directories(out.parent_path());
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=d=1:s=64x48"};
    if (with_sound) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=d=1", "-shortest"});
    args.push_back(out.string());
    EXPECT_EQ(integrations::run_ffmpeg(args), 0) << "could not make " << out;
    return out;
  }

  bool temp_is_empty() const { return fs::is_empty(temp_); }

  testing::TempDir dir_;
  fs::path temp_;
  fs::path note_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

TEST_F(VideoAudio, transcribes_the_sound_of_a_video_through_a_temporary_wav_that_is_removed_after) {
  asset::AssetFrontmatter fm;
  fm.source_file = make_video("clip.final.mp4", true).string();
  ScriptedEngine engine;
  engine.answer = integrations::TranscriptionResult{"hello there", {{"hello there", 0, 1}}, "en", 1.0};
  auto r = request(fm);
  r.preempt = std::make_shared<std::atomic<bool>>(true);
  r.language = "de";
  r.translate = true;

  auto outcome = transcribe_video(r, engine.calls_object());
  ASSERT_TRUE(outcome) << outcome.error().debug_text();
  EXPECT_EQ(outcome->text, "hello there");
  EXPECT_EQ(outcome->language, "en");
  EXPECT_TRUE(outcome->segments.empty());

  ASSERT_EQ(engine.calls.size(), 1u);
  const EngineCall& call = engine.calls[0];
  EXPECT_EQ(call.audio, temp_ / "lv_video_audio_clip.final.wav");
  EXPECT_TRUE(call.audio_existed);
  EXPECT_GT(call.audio_size, 44u);  // header and sound
  EXPECT_EQ(call.language, "de");
  EXPECT_TRUE(call.translate);
  // The scheduler's flag reaches the engine as it is: the same flag, still set.
  EXPECT_EQ(call.preempt, r.preempt);
  EXPECT_TRUE(r.preempt->load());

  EXPECT_EQ(engine.ensure_calls, 1);
  EXPECT_EQ(details(),
            (std::vector<std::string>{"loading_model", "converting_audio", "transcription_started"}));
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(VideoAudio, removes_the_temporary_wav_when_the_engine_fails_or_is_preempted) {
  asset::AssetFrontmatter fm;
  fm.source_file = make_video("clip.mp4", true).string();
  for (const auto& error :
       {TranscribeError::preempted(), TranscribeError::failed("engine broke"), TranscribeError::timeout()}) {
    SCOPED_TRACE(error.debug_text());
    ScriptedEngine engine;
    engine.running = true;
    engine.answer = std::unexpected(error);
    auto outcome = transcribe_video(request(fm), engine.calls_object());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), error);
    ASSERT_EQ(engine.calls.size(), 1u);
    EXPECT_TRUE(engine.calls[0].audio_existed);
    EXPECT_EQ(engine.ensure_calls, 0);
    EXPECT_TRUE(temp_is_empty());
  }
  // A running engine is not loaded again, and no loading_model is announced.
  EXPECT_EQ(details()[0], "converting_audio");
}

TEST_F(VideoAudio, ends_each_unusable_source_without_running_the_engine) {
  fs::path silent = make_video("silent.mp4", false);
  fs::path junk = dir_.write("videos/junk.mov", "not a video");
  fs::path outside = dir_.write("elsewhere/diary.mov", "private words");
  fs::create_symlink(outside, dir_ / "videos/link.mov");
  struct Case {
    std::string name;
    std::optional<std::string> photo_uuid, source_file;
    TranscribeError::Kind kind;
    std::string message_start;
    std::vector<std::string> details;
  };
  const std::vector<Case> cases = {
      {"no sound",
       std::nullopt,
       silent.string(),
       TranscribeError::Kind::NotApplicable,
       "Failed to extract video audio: No audio track",
       {"loading_model", "converting_audio"}},
      {"unreadable",
       std::nullopt,
       junk.string(),
       TranscribeError::Kind::Failed,
       "Failed to extract video audio: ffmpeg audio extraction failed: ",
       {"loading_model", "converting_audio"}},
      {"missing file",
       std::nullopt,
       (dir_ / "videos/gone.mp4").string(),
       TranscribeError::Kind::Failed,
       "Refusing to transcribe " + (dir_ / "videos/gone.mp4").string() + ": " +
           (dir_ / "videos/gone.mp4").string() + ": No such file or directory",
       {"loading_model", "converting_audio"}},
      // The note's text may name any file: ffmpeg reads only what lies in the
      // recording folders once every link is followed.
      {"outside the folders",
       std::nullopt,
       outside.string(),
       TranscribeError::Kind::Failed,
       "Refusing to transcribe " + outside.string() + ": it lies outside " + (dir_ / "videos").string(),
       {"loading_model", "converting_audio"}},
      {"a link leading out",
       std::nullopt,
       (dir_ / "videos/link.mov").string(),
       TranscribeError::Kind::Failed,
       "Refusing to transcribe " + (dir_ / "videos/link.mov").string() + ": it lies outside ",
       {"loading_model", "converting_audio"}},
      // The photo library wins over the file, and on this build it is not there.
      {"photo library",
       "ABC-123",
       silent.string(),
       TranscribeError::Kind::Failed,
       "Failed to export video audio: exporting a video's audio track needs the Photos library, which exists "
       "only on macOS (this build targets linux). No photo was read, written or skipped.",
       {"loading_model", "converting_audio"}},
      {"neither",
       std::nullopt,
       std::nullopt,
       TranscribeError::Kind::Failed,
       "Video missing both photo_uuid and source_file",
       {"loading_model", "converting_audio"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    asset::AssetFrontmatter fm;
    fm.photo_uuid = c.photo_uuid;
    fm.source_file = c.source_file;
    ScriptedEngine engine;
    auto outcome = transcribe_video(request(fm), engine.calls_object());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, c.kind);
    EXPECT_TRUE(outcome.error().message.starts_with(c.message_start)) << outcome.error().message;
    EXPECT_TRUE(engine.calls.empty());
    EXPECT_EQ(details(), c.details);
    EXPECT_TRUE(temp_is_empty());
  }
}

TEST_F(VideoAudio, never_writes_through_a_link_planted_at_the_temporary_name) {
  fs::path victim = dir_.write("victim.txt", "keep me");
  fs::create_symlink(victim, temp_ / "lv_video_audio_clip.wav");
  asset::AssetFrontmatter fm;
  fm.source_file = make_video("clip.mp4", true).string();
  ScriptedEngine engine;
  auto outcome = transcribe_video(request(fm), engine.calls_object());
  ASSERT_TRUE(outcome) << outcome.error().debug_text();
  EXPECT_EQ(testing::read_file(victim), "keep me");
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(VideoAudio, hands_the_engine_progress_to_the_note_and_the_events) {
  asset::AssetFrontmatter fm;
  fm.source_file = make_video("clip.mp4", true).string();
  ScriptedEngine engine;
  engine.running = true;
  integrations::TranscriptionProgress p;
  p.segment_count = 1;
  p.progress = 0.5f;
  p.transcribed_secs = 0.5;
  p.partial_text = "hello";
  engine.progress = {p};
  auto outcome = transcribe_video(request(fm), engine.calls_object());
  ASSERT_TRUE(outcome);
  auto d = details();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[2], "segment_1");
  EXPECT_EQ(events_[2].second.at("partial_text"), "hello");
  EXPECT_EQ(events_[2].second.at("progress_percent"), 50.0);
  // The first segment's words are kept in the note while the rest is transcribed.
  EXPECT_NE(testing::read_file(note_).find("transcription: hello"), std::string::npos)
      << testing::read_file(note_);
}

// A stand-in ffmpeg that hangs shows the time limit of the extraction.
TEST(VideoAudioStandIn, gives_the_item_back_as_stalled_when_ffmpeg_outruns_its_limit) {
  testing::TempDir dir;
  platform::testing::ScopedEnv env;
  fs::path bin = dir.mkdir("bin");
  env.set("PATH", bin.string());
  if (utils::find_executable_beside_daemon("ffmpeg")) GTEST_SKIP() << "an ffmpeg lies beside the test binary";
  {
    std::ofstream(bin / "ffmpeg") << "#!/bin/sh\n/bin/sleep 600\n";
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  }
  fs::path temp = dir.mkdir("tmp");
  asset::AssetFrontmatter fm;
  fm.source_file = dir.write("long.mov", "").string();
  VideoTranscriptionRequest r;
  r.note_path = dir / "long.md";
  r.frontmatter = &fm;
  r.temp_folder = temp;
  r.recording_folders = {dir.path()};
  r.extract_timeout = 300ms;
  ScriptedEngine engine;
  engine.running = true;
  auto outcome = transcribe_video(r, engine.calls_object());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), TranscribeError::stalled(fmt::format(
                                 "ffmpeg video-audio extraction exceeded 0.3s for {}", *fm.source_file)));
  EXPECT_TRUE(engine.calls.empty());
  EXPECT_TRUE(fs::is_empty(temp));
}

TEST(VideoAudioNames, names_the_temporary_file_after_the_source_stem) {
  struct Case {
    fs::path source;
    std::string name;
  };
  const Case cases[] = {
      {"/videos/clip.final.mov", "lv_video_audio_clip.final.wav"},
      {"clip.mp4", "lv_video_audio_clip.wav"},
      {"/videos/.hidden", "lv_video_audio_.hidden.wav"},
      {"/videos/bad-\xff.mov", "lv_video_audio_video.wav"},
      {"", "lv_video_audio_video.wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.string());
    EXPECT_EQ(video_audio_temp_path(c.source, "/t"), fs::path("/t") / c.name);
  }
}

TEST(VideoAudioNames, lets_the_engine_detect_the_language_only_for_empty_or_auto) {
  EXPECT_EQ(engine_language(""), std::nullopt);
  EXPECT_EQ(engine_language("auto"), std::nullopt);
  EXPECT_EQ(engine_language("AUTO"), "AUTO");
  EXPECT_EQ(engine_language("de"), "de");
}

}  // namespace
}  // namespace lumvale::workers
