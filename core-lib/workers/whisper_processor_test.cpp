#include "core-lib/workers/whisper_processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "core-lib/integrations/ffmpeg.h"
#include "core-lib/integrations/testing/media_fixtures.h"
#include "core-lib/integrations/transcription_quality.h"
#include "core-lib/services/config_service.h"
#include "core-lib/utils/asset_note.h"
#include "core-lib/workers/transcription_helpers.h"
#include "core/models/config/derived_values.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"
#include "platform/testing/scoped_env.h"

namespace lumvale::workers {
namespace {

namespace fs = std::filesystem;
using asset::AssetStatus;
using asset::AudioStatus;
using integrations::TranscribeError;

struct EngineCall {
  fs::path audio;
  std::optional<std::string> language;
  bool translate = false;
  integrations::PreemptFlag preempt;
};

// A vault with its configuration, notes and recordings, and an engine that answers from
// a script.
class WhisperProcessor : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!integrations::find_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    env_.unset("LV_CONFIG_DIR");
    env_.set("HOME", dir_.mkdir("home").string());
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
      env_.set(v, (dir_ / "home" / v).string());
    services::clear_config_cache();
    vault_ = dir_.mkdir("vault");
    media_ = dir_.mkdir("vault/Media");
    dir_.mkdir("tmp");
    configure(false);
  }
  void TearDown() override { services::clear_config_cache(); }

  void configure(bool auto_delete, std::optional<std::vector<std::string>> media_folders = std::nullopt) {
    config::AppConfig c;
    c.lumvale_path = vault_.string();
    c.auto_delete_recording_after_transcription = auto_delete;
    c.media_folders = std::move(media_folders);
    ASSERT_TRUE(services::save_app_config(c).has_value());
  }

  // A tone of `seconds` seconds at 8 kHz, made by the real ffmpeg.
  fs::path make_tone(const fs::path& out, int seconds) {
    fs::create_directories(out.parent_path());
    EXPECT_EQ(
        integrations::run_ffmpeg({"-f", "lavfi", "-i", fmt::format("sine=d={}:sample_rate=8000", seconds),
                                  "-ac", "1", out.string()}),
        0);
    return out;
  }

  // A pending voice memo note for `recording`, with extra front-matter lines.
  fs::path voice_note(const fs::path& recording, std::string_view extra = "visual_status: not_applicable\n") {
    return dir_.write("vault/Registry/voice/2024/05/01/memo.md",
                      fmt::format("---\nstatus: pending\n{}audio_status: pending\nsource_file: {}\n"
                                  "voice_source: app_recorded\ntranscription_error: old error\n---\n\n"
                                  "# Voice Memo\n\n## Transcription\n\n_Pending transcription..._\n",
                                  extra, recording.string()));
  }

  SpeechEngineCalls engine() {
    SpeechEngineCalls c;
    c.is_running = [] { return true; };
    c.ensure_ready = []() -> Result<void> { return {}; };
    c.transcribe = [this](const fs::path& audio, const std::optional<std::string>& language, bool translate,
                          integrations::PreemptFlag preempt, integrations::ProgressCallback) {
      calls_.push_back({audio, language, translate, preempt});
      return answer_;
    };
    c.reset = [this] { ++resets_; };
    return c;
  }

  AudioJobContext context() {
    AudioJobContext c;
    c.events = [this](std::string_view name, const nlohmann::json& payload) {
      EXPECT_EQ(name, "asset-status-updated");
      events_.push_back(payload);
    };
    c.voice_memos_folder = dir_ / "memos";
    c.temp_folder = dir_ / "tmp";
    return c;
  }

  static asset::AssetFrontmatter read_note(const fs::path& note) {
    auto fm = utils::read_asset_note(testing::read_file(note));
    EXPECT_TRUE(fm) << fm.error().display();
    return fm ? *fm : asset::AssetFrontmatter{};
  }

  std::vector<std::string> details() const {
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.at("detail").get<std::string>());
    return out;
  }

  static integrations::TranscriptionResult said(std::string text, std::optional<double> secs,
                                                std::optional<std::string> language = "en") {
    return integrations::TranscriptionResult{std::move(text), {}, std::move(language), secs};
  }

  testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
  fs::path vault_, media_;
  std::vector<EngineCall> calls_;
  int resets_ = 0;
  std::vector<nlohmann::json> events_;
  integrations::TranscribeOutcome answer_ = said("hello there", 2.0);
};

TEST_F(WhisperProcessor, writes_a_transcribed_voice_memo_and_finishes_it_only_when_the_picture_part_is_done) {
  struct Case {
    std::string visual_line;
    AssetStatus status;
    std::optional<std::string> visual_text;
  };
  const Case cases[] = {
      {"visual_status: not_applicable\n", AssetStatus::done, "notapplicable"},
      {"visual_status: done\n", AssetStatus::done, "done"},
      {"visual_status: pending\n", AssetStatus::processing, "pending"},
      {"", AssetStatus::processing, std::nullopt},  // no picture state: not finished
  };
  fs::path recording = make_tone(media_ / "memo.wav", 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.visual_line);
    events_.clear();
    fs::path note = voice_note(recording, c.visual_line);
    auto outcome = process_audio_item({std::nullopt, note, ItemKind::voice_memo, true}, engine(), context());
    ASSERT_TRUE(outcome) << outcome.error().debug_text();

    auto fm = read_note(note);
    EXPECT_EQ(fm.status, c.status);
    EXPECT_EQ(fm.audio_status, AudioStatus::done);
    EXPECT_EQ(fm.lock, std::nullopt);
    EXPECT_TRUE(fm.transcribed_at.has_value());
    EXPECT_EQ(fm.transcription_language, "en");
    EXPECT_EQ(fm.transcription_translated, false);
    EXPECT_EQ(fm.transcription_error, std::nullopt);
    EXPECT_EQ(fm.transcription_partial, std::nullopt);
    EXPECT_EQ(fm.transcription_coverage_secs, std::nullopt);
    EXPECT_TRUE(fm.transcription_elapsed_secs.has_value());
    ASSERT_TRUE(fm.duration_secs.has_value());
    EXPECT_NEAR(*fm.duration_secs, 2.0, 0.05);  // measured from the recording
    EXPECT_EQ(fm.source_file_xxhash, *hash_file_xxh3(recording));
    std::string text = testing::read_file(note);
    // The transcript lives in the body, not in the field.
    EXPECT_TRUE(text.ends_with("---\n# Voice Memo\n\n## Transcription\n\nhello there")) << text;
    EXPECT_EQ(text.find("transcription: "), std::string::npos) << text;

    AssetStatusUpdate expected;
    expected.file_path = note.string();
    expected.status = std::string(asset::spelling(c.status));
    expected.audio_status = "done";
    expected.visual_status = c.visual_text;
    expected.item_type = "voice_memo";
    expected.detail = "completed";
    expected.progress_percent = 100.0f;
    expected.partial_text = "hello there";
    EXPECT_EQ(*outcome, expected);

    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_[0].at("detail"), "picked_up");
    EXPECT_EQ(events_[0].at("status"), "processing");
    EXPECT_EQ(events_[0].at("audio_status"), "processing");
    EXPECT_EQ(details().back(), "transcription_started");
  }
  EXPECT_EQ(resets_, 0);
}

TEST_F(WhisperProcessor, lets_a_note_language_win_and_keeps_only_a_known_language) {
  struct Case {
    std::string override_line, global;
    std::optional<std::string> detected, to_engine, stored;
  };
  const Case cases[] = {
      {"", "auto", std::nullopt, std::nullopt, std::nullopt},
      {"language_override: fr\n", "auto", std::nullopt, "fr", "fr"},
      {"", "de", "en", "de", "en"},
      {"", "de", std::nullopt, "de", "de"},
  };
  fs::path recording = make_tone(media_ / "memo.wav", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.override_line + c.global);
    calls_.clear();
    answer_ = said("bonjour", 1.0, c.detected);
    fs::path note = voice_note(recording, c.override_line + "transcription_language: xx\n");
    auto ctx = context();
    ctx.language = c.global;
    ctx.translate = true;
    auto outcome = process_audio_item({std::nullopt, note, ItemKind::voice_memo, true}, engine(), ctx);
    ASSERT_TRUE(outcome) << outcome.error().debug_text();
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].language, c.to_engine);
    EXPECT_TRUE(calls_[0].translate);
    auto fm = read_note(note);
    EXPECT_EQ(fm.transcription_language, c.stored);
    EXPECT_EQ(fm.transcription_translated, true);
  }
}

TEST_F(WhisperProcessor, marks_a_transcript_that_stops_well_before_the_recording_ends) {
  struct Case {
    double transcribed;
    bool remark;
  };
  const Case cases[] = {{80.0, true}, {110.0, false}};
  fs::path recording = make_tone(media_ / "long.wav", 120);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transcribed);
    answer_ = said("some words that were heard", c.transcribed);
    fs::path note = voice_note(recording);
    auto outcome = process_audio_item({std::nullopt, note, ItemKind::voice_memo, true}, engine(), context());
    ASSERT_TRUE(outcome) << outcome.error().debug_text();
    auto fm = read_note(note);
    ASSERT_TRUE(fm.duration_secs.has_value());
    EXPECT_NEAR(*fm.duration_secs, 120.0, 0.1);
    EXPECT_EQ(fm.audio_status, AudioStatus::done);
    if (c.remark) {
      EXPECT_EQ(fm.transcription_error, integrations::coverage_shortfall_message(*fm.duration_secs, 80.0));
      EXPECT_EQ(fm.transcription_partial, true);
      EXPECT_EQ(fm.transcription_coverage_secs, 80.0);
    } else {
      EXPECT_EQ(fm.transcription_error, std::nullopt);
      EXPECT_EQ(fm.transcription_partial, std::nullopt);
      EXPECT_EQ(fm.transcription_coverage_secs, std::nullopt);
    }
  }
}

TEST_F(WhisperProcessor, keeps_a_doubtful_transcript_whole_and_gives_the_next_item_a_fresh_engine) {
  std::string looping;
  for (int i = 0; i < 40; ++i) looping += "thank you. ";
  answer_ = said(looping, 2.0);
  fs::path note = voice_note(make_tone(media_ / "memo.wav", 2));
  auto outcome = process_audio_item({std::nullopt, note, ItemKind::voice_memo, true}, engine(), context());
  ASSERT_TRUE(outcome) << outcome.error().debug_text();
  EXPECT_EQ(resets_, 1);
  auto fm = read_note(note);
  EXPECT_EQ(fm.audio_status, AudioStatus::done);
  EXPECT_EQ(fm.transcription_error, integrations::quality_issue_summary(looping));
  EXPECT_EQ(fm.transcription_partial, true);
  EXPECT_TRUE(testing::read_file(note).ends_with(looping));
}

TEST_F(WhisperProcessor, records_each_failed_outcome_and_gives_back_the_ones_to_retry) {
  struct Case {
    TranscribeError error;
    bool returned_as_error;
    AssetStatus status;
    AudioStatus audio;
    std::optional<std::string> transcription_error;
    std::string last_detail;
    std::string event_status;
  };
  const Case cases[] = {
      {TranscribeError::preempted(), true, AssetStatus::processing, AudioStatus::processing, "old error",
       "preempted", "pending"},
      {TranscribeError::stalled("engine gone"), true, AssetStatus::processing, AudioStatus::pending,
       std::nullopt, "stalled", "pending"},
      {TranscribeError::no_access("may not open"), true, AssetStatus::pending, AudioStatus::pending,
       "may not open", "needs_full_disk_access", "pending"},
      // The picture part of this note is not_applicable, so a sound with nothing to
      // transcribe finishes the item.
      {TranscribeError::not_applicable("no sound"), false, AssetStatus::done, AudioStatus::not_applicable,
       std::nullopt, "transcription_started", ""},
      {TranscribeError::timeout(), false, AssetStatus::failed, AudioStatus::failed,
       "Transcription stalled — no progress from murmel for 10 minutes", "transcription_started", ""},
      {TranscribeError::failed("engine broke"), false, AssetStatus::failed, AudioStatus::failed,
       "engine broke", "transcription_started", ""},
  };
  fs::path recording = make_tone(media_ / "memo.wav", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug_text());
    events_.clear();
    answer_ = std::unexpected(c.error);
    fs::path note = voice_note(recording);
    auto outcome = process_audio_item({std::nullopt, note, ItemKind::voice_memo, true}, engine(), context());
    auto fm = read_note(note);
    EXPECT_EQ(fm.status, c.status);
    EXPECT_EQ(fm.audio_status, c.audio);
    EXPECT_EQ(fm.lock, std::nullopt);
    EXPECT_EQ(fm.transcription_error, c.transcription_error);
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(details().back(), c.last_detail);
    if (c.returned_as_error) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), c.error);
      EXPECT_EQ(events_.back().at("status"), c.event_status);
      EXPECT_EQ(events_.back().at("audio_status"), "pending");
      EXPECT_EQ(events_.back().at("item_type"), "voice_memo");
      // Given back as it was: the body is not rewritten.
      EXPECT_NE(testing::read_file(note).find("_Pending transcription..._"), std::string::npos);
    } else {
      ASSERT_TRUE(outcome) << outcome.error().debug_text();
      EXPECT_EQ(outcome->status, asset::spelling(c.status));
      EXPECT_EQ(outcome->audio_status, std::string(asset::spelling(c.audio)));
      EXPECT_EQ(outcome->detail, "completed");
      EXPECT_EQ(outcome->progress_percent, 100.0f);
      EXPECT_EQ(outcome->partial_text, std::nullopt);
      // The body is rewritten from the template with an empty transcript.
      EXPECT_TRUE(testing::read_file(note).ends_with("---\n# Voice Memo\n\n## Transcription\n\n"))
          << testing::read_file(note);
    }
  }
}

TEST_F(WhisperProcessor, warns_once_per_note_that_may_not_be_opened_but_records_it_every_time) {
  testing::LogCapture logs;
  answer_ = std::unexpected(TranscribeError::no_access("may not open"));
  fs::path note = voice_note(make_tone(media_ / "memo.wav", 1));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    events_.clear();
    auto outcome = process_audio_item({std::nullopt, note, ItemKind::voice_memo, true}, engine(), context());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(details().back(), "needs_full_disk_access");
    EXPECT_EQ(read_note(note).transcription_error, "may not open");
  }
  int warnings = 0;
  for (const auto& line : logs.lines())
    if (line.message == fmt::format("Voice memo {} not transcribed: may not open", note.string())) ++warnings;
  EXPECT_EQ(warnings, 1);
  EXPECT_TRUE(was_path_warned(note));
}

TEST_F(WhisperProcessor, leaves_a_note_that_carries_its_transcript_alone) {
  fs::path recording = make_tone(media_ / "memo.wav", 1);
  const std::string done_note = fmt::format(
      "---\nstatus: done\naudio_status: done\nvisual_status: not_applicable\nsource_file: {}\n---\n\n"
      "# Voice Memo\n\n## Transcription\n\nwords from before\n",
      recording.string());
  fs::path note = dir_.write("vault/Registry/voice/done.md", done_note);
  auto outcome = process_audio_item({std::nullopt, note, ItemKind::voice_memo, false}, engine(), context());
  ASSERT_TRUE(outcome) << outcome.error().debug_text();
  AssetStatusUpdate expected;
  expected.file_path = note.string();
  expected.status = "done";
  expected.audio_status = "done";
  expected.visual_status = "notapplicable";
  expected.item_type = "voice_memo";
  expected.detail = "already_on_disk";
  expected.partial_text = "words from before";
  EXPECT_EQ(*outcome, expected);
  EXPECT_EQ(testing::read_file(note), done_note);
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(calls_.empty());

  // Done, but with only the placeholder under the heading: transcribed again.
  fs::path placeholder = dir_.write(
      "vault/Registry/voice/again.md",
      fmt::format(
          "---\nstatus: processing\naudio_status: done\nvoice_source: app_recorded\nsource_file: {}\n---\n\n"
          "# Voice Memo\n\n## Transcription\n\n_Pending transcription..._\n",
          recording.string()));
  outcome = process_audio_item({std::nullopt, placeholder, ItemKind::voice_memo, false}, engine(), context());
  ASSERT_TRUE(outcome) << outcome.error().debug_text();
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_EQ(outcome->detail, "completed");
}

TEST_F(WhisperProcessor, fails_without_events_when_the_note_cannot_be_read_or_parsed) {
  fs::path broken = dir_.write("vault/Registry/voice/broken.md", "---\nstatus: [\n---\n");
  for (const auto& note : {dir_ / "vault/Registry/voice/missing.md", broken}) {
    SCOPED_TRACE(note.string());
    auto outcome = process_audio_item({std::nullopt, note, ItemKind::voice_memo, false}, engine(), context());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, TranscribeError::Kind::Failed);
    EXPECT_FALSE(outcome.error().message.empty());
  }
  EXPECT_EQ(testing::read_file(broken), "---\nstatus: [\n---\n");
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(calls_.empty());
}

TEST_F(WhisperProcessor, removes_an_ephemeral_note_and_its_recording_after_transcription) {
  fs::path recording = make_tone(media_ / "fleeting.wav", 1);
  fs::path note = voice_note(recording, "visual_status: not_applicable\nephemeral: true\n");
  auto outcome = process_audio_item({std::nullopt, note, ItemKind::voice_memo, true}, engine(), context());
  ASSERT_TRUE(outcome) << outcome.error().debug_text();
  EXPECT_EQ(outcome->file_path, note.string());
  EXPECT_EQ(outcome->detail, "completed");
  EXPECT_EQ(outcome->partial_text, "hello there");
  EXPECT_FALSE(fs::exists(note));
  EXPECT_FALSE(fs::exists(recording));

  // A failed transcription of an ephemeral note keeps both.
  recording = make_tone(media_ / "fleeting.wav", 1);
  note = voice_note(recording, "visual_status: not_applicable\nephemeral: true\n");
  answer_ = std::unexpected(TranscribeError::failed("engine broke"));
  outcome = process_audio_item({std::nullopt, note, ItemKind::voice_memo, true}, engine(), context());
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(fs::exists(note));
  EXPECT_TRUE(fs::exists(recording));
}

TEST_F(WhisperProcessor, auto_deletes_only_recordings_inside_the_folders_it_owns) {
  configure(true, std::vector<std::string>{(dir_ / "music").string()});
  // The person's own media folder is read, never emptied.
  fs::path own = make_tone(dir_ / "music/precious.wav", 1);
  fs::create_symlink(own, media_ / "link.wav");
  struct Case {
    std::string name;
    fs::path recording;
    bool deleted;
  };
  const Case cases[] = {
      {"in the vault's media folder", make_tone(media_ / "memo.wav", 1), true},
      {"in a configured media folder", own, false},
      {"a link in the media folder", media_ / "link.wav", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    fs::path note = voice_note(c.recording);
    auto outcome = process_audio_item({std::nullopt, note, ItemKind::voice_memo, true}, engine(), context());
    ASSERT_TRUE(outcome) << outcome.error().debug_text();
    auto fm = read_note(note);
    EXPECT_EQ(fm.audio_status, AudioStatus::done);
    EXPECT_TRUE(testing::read_file(note).ends_with("hello there"));
    if (c.deleted) {
      EXPECT_FALSE(fs::exists(c.recording));
      EXPECT_EQ(fm.transcript_only, true);
      EXPECT_EQ(fm.transcription_accepted, true);
    } else {
      EXPECT_TRUE(fs::exists(fs::symlink_status(c.recording)));
      EXPECT_EQ(fm.transcript_only, std::nullopt);
      EXPECT_TRUE(logs.contains("Failed to auto-delete source recording"));
    }
  }
  EXPECT_TRUE(fs::exists(own));
}

TEST_F(WhisperProcessor, fails_a_note_whose_recording_lies_outside_the_recording_folders) {
  configure(false, std::vector<std::string>{(dir_ / "music").string()});
  const fs::path secret = dir_.write("elsewhere/secret.txt", "private words");
  fs::create_symlink(secret, media_ / "planted.m4a");
  fs::path registry_note = dir_.write("vault/Registry/voice/2024/05/01/other.md", "---\nstatus: done\n---\n");
  struct Case {
    std::string name;
    fs::path recording;
    ItemKind kind;
  };
  const Case cases[] = {
      {"a file anywhere", secret, ItemKind::voice_memo},
      {"a link in Media leading out", media_ / "planted.m4a", ItemKind::voice_memo},
      {"climbing out of Media", media_ / "../../elsewhere/secret.txt", ItemKind::voice_memo},
      {"another note", registry_note, ItemKind::voice_memo},
      {"a video anywhere", secret, ItemKind::video},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path note = voice_note(c.recording);
    auto outcome = process_audio_item({std::nullopt, note, c.kind, false}, engine(), context());
    ASSERT_TRUE(outcome) << outcome.error().debug_text();
    auto fm = read_note(note);
    EXPECT_EQ(fm.audio_status, AudioStatus::failed);
    EXPECT_EQ(fm.status, AssetStatus::failed);
    ASSERT_TRUE(fm.transcription_error);
    EXPECT_TRUE(fm.transcription_error->starts_with("Refusing to transcribe " + c.recording.string() + ": it lies outside "))
        << *fm.transcription_error;
  }
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
  EXPECT_EQ(testing::read_file(secret), "private words");

  // Links that stay inside the folders are followed, and the engine gets the real path.
  fs::path own = make_tone(dir_ / "music/talk.wav", 1);
  fs::create_symlink(own, media_ / "talk.wav");
  fs::path note = voice_note(media_ / "talk.wav");
  auto outcome = process_audio_item({std::nullopt, note, ItemKind::voice_memo, false}, engine(), context());
  ASSERT_TRUE(outcome) << outcome.error().debug_text();
  EXPECT_EQ(read_note(note).audio_status, AudioStatus::done);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].audio, fs::canonical(own));
}

TEST_F(WhisperProcessor, hands_the_schedulers_flag_to_a_video_and_finishes_a_video_without_sound) {
  fs::path video = dir_ / "vault/Media/clip.mp4";
  ASSERT_EQ(integrations::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=d=1:s=64x48", "-f", "lavfi", "-i",
                                      "sine=d=1", "-shortest", video.string()}),
            0);
  fs::path note = dir_.write("vault/Registry/media/clip.md",
                             fmt::format("---\nstatus: pending\nvisual_status: done\naudio_status: pending\n"
                                         "source_file: {}\nmedia_type: video\n---\n\nbody\n",
                                         video.string()));
  auto ctx = context();
  ctx.preempt = std::make_shared<std::atomic<bool>>(true);
  answer_ = std::unexpected(TranscribeError::preempted());
  auto outcome = process_audio_item({std::nullopt, note, ItemKind::video, false}, engine(), ctx);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), TranscribeError::preempted());
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].preempt, ctx.preempt);
  EXPECT_TRUE(ctx.preempt->load()) << "the flag is the scheduler's to clear";
  EXPECT_EQ(events_.back().at("detail"), "preempted");
  EXPECT_EQ(events_.back().at("item_type"), "video");
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));

  // A video with no sound: nothing to transcribe, and the picture part is done.
  fs::path silent = dir_ / "vault/Media/silent.mp4";
  ASSERT_EQ(integrations::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=d=1:s=64x48", silent.string()}), 0);
  fs::path silent_note =
      dir_.write("vault/Registry/media/silent.md",
                 fmt::format("---\nstatus: pending\nvisual_status: done\naudio_status: pending\n"
                             "source_file: {}\nmedia_type: video\n---\n\nbody\n",
                             silent.string()));
  calls_.clear();
  outcome = process_audio_item({std::nullopt, silent_note, ItemKind::video, false}, engine(), context());
  ASSERT_TRUE(outcome) << outcome.error().debug_text();
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(outcome->status, "done");
  EXPECT_EQ(outcome->audio_status, "not_applicable");
  auto fm = read_note(silent_note);
  EXPECT_EQ(fm.status, AssetStatus::done);
  EXPECT_EQ(fm.audio_status, AudioStatus::not_applicable);
  EXPECT_TRUE(
      testing::read_file(silent_note).ends_with("# Audio/Video Transcription\n\n## Audio Transcription\n\n"));
}

// The whole road through the stand-in speech engine (a child process speaking the
// engine's protocol over loopback HTTP).
TEST_F(WhisperProcessor, carries_a_voice_memo_through_the_stand_in_engine) {
  fs::path program;
  if (const char* tools = std::getenv("LV_TEST_TOOLS_DIR"); tools && *tools)
    program = fs::path(tools) / "murmel";
  if (program.empty() || !fs::exists(program))
    GTEST_SKIP() << "the stand-in engine is not built (LV_TEST_TOOLS_DIR)";
  for (const char* v : {"MURMEL_STANDIN_MODE", "MURMEL_STANDIN_FAULT_TIMES", "MURMEL_STANDIN_SPEED",
                        "MURMEL_STANDIN_RECORD", "LV_MURMEL_PATH"})
    env_.unset(v);
  env_.set("MURMEL_STANDIN_TEXT", "This note came through the engine, word by word.");
  env_.set("MURMEL_STANDIN_LANGUAGE", "nl");
  // A model name without an expected size, so a small file counts as installed.
  auto model = config::whisper_model_path("standin-test");
  ASSERT_TRUE(model) << model.error().display();
  fs::create_directories(model->parent_path());
  std::ofstream(*model) << "dummy model";
  integrations::TranscriptionService service = integrations::speech_engine_handle("standin-test", *model);
  integrations::EngineLocations where;
  where.engine_program = program;
  where.stats_folder = dir_ / "logs";
  service.set_locations(where);

  fs::path recording = make_tone(media_ / "memo.wav", 3);
  fs::path note = voice_note(recording);
  auto outcome = process_audio_item({std::nullopt, note, ItemKind::voice_memo, true}, service, context());
  integrations::reset_engine(service);
  ASSERT_TRUE(outcome) << outcome.error().debug_text();

  EXPECT_EQ(outcome->status, "done");
  EXPECT_EQ(outcome->partial_text, "This note came through the engine, word by word.");
  auto fm = read_note(note);
  EXPECT_EQ(fm.audio_status, AudioStatus::done);
  EXPECT_EQ(fm.transcription_language, "nl");
  EXPECT_EQ(fm.lock, std::nullopt);
  EXPECT_TRUE(testing::read_file(note).ends_with(
      "## Transcription\n\nThis note came through the engine, word by word."));
  auto d = details();
  EXPECT_EQ(d.front(), "picked_up");
  EXPECT_NE(std::find(d.begin(), d.end(), "loading_model"), d.end());
  EXPECT_NE(std::find(d.begin(), d.end(), "segment_1"), d.end());
}

}  // namespace
}  // namespace lumvale::workers
