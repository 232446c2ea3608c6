#include "core-lib/workers/voice_memo_transcription.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "core-lib/services/config_service.h"
#include "core/testing/temp_dir.h"
#include "platform/testing/scoped_env.h"

namespace lumvale::workers {
namespace {

namespace fs = std::filesystem;
using integrations::TranscribeError;

struct EngineCall {
  fs::path audio;
  std::optional<std::string> language;
  bool translate = false;
  integrations::PreemptFlag preempt;
};

class VoiceMemo : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration is loaded on the way; keep it away from the real home folder.
    env_.unset("LV_CONFIG_DIR");
    env_.set("HOME", dir_.mkdir("home").string());
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
      env_.set(v, (dir_ / "home" / v).string());
    services::clear_config_cache();
    note_ =
        dir_.write("vault/voice/memo.md", "---\nstatus: processing\naudio_status: processing\n---\n\nbody\n");
    recording_ = dir_.write("vault/Media/memo.m4a", "sound");
  }

  SpeechEngineCalls engine() {
    SpeechEngineCalls c;
    c.is_running = [this] { return running_; };
    c.ensure_ready = [this]() -> Result<void> {
      ++ensure_calls_;
      return fail("no model");
    };
    c.transcribe = [this](const fs::path& audio, const std::optional<std::string>& language, bool translate,
                          integrations::PreemptFlag preempt, integrations::ProgressCallback) {
      calls_.push_back({audio, language, translate, preempt});
      return answer_;
    };
    c.reset = [] {};
    return c;
  }

  VoiceMemoTranscriptionRequest request(const asset::AssetFrontmatter& fm) {
    VoiceMemoTranscriptionRequest r;
    r.note_path = note_;
    r.frontmatter = &fm;
    r.voice_memos_folder = dir_ / "voice-memos";
    r.recording_folders = {dir_ / "vault/Media", dir_ / "voice-memos"};
    r.language = "auto";
    r.events = [this](std::string_view, const nlohmann::json& payload) {
      EXPECT_EQ(payload.at("item_type"), "voice_memo");
      EXPECT_EQ(payload.at("file_path"), note_.string());
      details_.push_back(payload.at("detail").get<std::string>());
    };
    return r;
  }

  void TearDown() override { services::clear_config_cache(); }

  testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
  fs::path note_, recording_;
  bool running_ = false;
  int ensure_calls_ = 0;
  std::vector<EngineCall> calls_;
  std::vector<std::string> details_;
  integrations::TranscribeOutcome answer_ =
      integrations::TranscriptionResult{"hi", {{"hi", 0, 1}}, "en", 1.0};
};

TEST(VoiceMemoPaths, finds_the_recording_by_its_voice_source) {
  struct Case {
    std::optional<asset::VoiceSource> source;
    std::string source_file;
    fs::path expected;
  };
  const Case cases[] = {
      {asset::VoiceSource::app_recorded, "/vault/Media/a.m4a", "/vault/Media/a.m4a"},
      {asset::VoiceSource::media_folder, "/music/b.wav", "/music/b.wav"},
      {asset::VoiceSource::cli_imported, "/x/c.wav", "/x/c.wav"},
      {asset::VoiceSource::documents_folder, "/docs/d.wav", "/docs/d.wav"},
      {asset::VoiceSource::apple_voice_memos, "20240501 093015-AB.m4a", "/memos/20240501 093015-AB.m4a"},
      {std::nullopt, "e.m4a", "/memos/e.m4a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source_file);
    asset::AssetFrontmatter fm;
    fm.voice_source = c.source;
    fm.source_file = c.source_file;
    EXPECT_EQ(voice_memo_recording_path(fm, "/memos"), c.expected);
  }
}

TEST_F(VoiceMemo, transcribes_the_recording_as_it_is_and_names_it) {
  asset::AssetFrontmatter fm;
  fm.voice_source = asset::VoiceSource::app_recorded;
  fm.source_file = recording_.string();
  auto r = request(fm);
  r.language = "AUTO";
  r.translate = true;
  auto outcome = transcribe_voice_memo(r, engine());
  ASSERT_TRUE(outcome) << outcome.error().debug_text();
  EXPECT_EQ(outcome->recording, recording_);
  EXPECT_EQ(outcome->result.text, "hi");
  EXPECT_TRUE(outcome->result.segments.empty());

  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].audio, recording_);
  EXPECT_EQ(calls_[0].language, "AUTO");
  EXPECT_TRUE(calls_[0].translate);
  // A voice memo cannot be stopped half-way: no flag reaches the engine.
  EXPECT_EQ(calls_[0].preempt, nullptr);
  // A failed model load is only a warning; the engine call reports the problem.
  EXPECT_EQ(ensure_calls_, 1);
  EXPECT_EQ(details_,
            (std::vector<std::string>{"loading_model", "converting_audio", "transcription_started"}));
  EXPECT_TRUE(fs::exists(recording_));
}

TEST_F(VoiceMemo, hands_the_engine_the_real_path_of_a_link_that_stays_inside_the_folders) {
  fs::create_symlink(recording_, dir_ / "vault/Media/alias.m4a");
  asset::AssetFrontmatter fm;
  fm.voice_source = asset::VoiceSource::app_recorded;
  fm.source_file = (dir_ / "vault/Media/alias.m4a").string();
  auto outcome = transcribe_voice_memo(request(fm), engine());
  ASSERT_TRUE(outcome) << outcome.error().debug_text();
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].audio, fs::canonical(recording_));
  EXPECT_EQ(outcome->recording, fs::canonical(recording_));
}

TEST_F(VoiceMemo, reads_a_voice_memos_recording_under_its_folder_and_skips_loading_a_running_engine) {
  fs::path under = dir_.write("voice-memos/20240501 093015-AB.m4a", "sound");
  asset::AssetFrontmatter fm;
  fm.source_file = "20240501 093015-AB.m4a";  // no voice_source: the Voice Memos app's
  running_ = true;
  auto outcome = transcribe_voice_memo(request(fm), engine());
  ASSERT_TRUE(outcome) << outcome.error().debug_text();
  EXPECT_EQ(outcome->recording, under);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].language, std::nullopt);
  EXPECT_EQ(ensure_calls_, 0);
  EXPECT_EQ(details_, (std::vector<std::string>{"converting_audio", "transcription_started"}));
}

TEST_F(VoiceMemo, fails_before_any_event_without_a_readable_recording) {
  const fs::path outside = dir_.write("secret.txt", "private words");
  fs::create_symlink(outside, dir_ / "vault/Media/link.m4a");
  struct Case {
    std::string name;
    std::optional<std::string> source_file;
    std::string message;
  };
  const Case cases[] = {
      {"no source_file", std::nullopt, "Voice memo missing source_file"},
      {"deleted recording", (dir_ / "vault/Media/gone.m4a").string(), std::string(kVoiceMemoUnreadable)},
      // The note's text may name any file: only recordings in the recording folders
      // reach the engine, however the path leads there.
      {"outside the folders", outside.string(),
       "Refusing to transcribe " + outside.string() + ": it lies outside " + (dir_ / "vault/Media").string() +
           ", " + (dir_ / "voice-memos").string()},
      {"climbing out", (dir_ / "vault/Media/../../secret.txt").string(),
       "Refusing to transcribe " + (dir_ / "vault/Media/../../secret.txt").string() + ": it lies outside "},
      {"a link out of Media", (dir_ / "vault/Media/link.m4a").string(),
       "Refusing to transcribe " + (dir_ / "vault/Media/link.m4a").string() + ": it lies outside "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asset::AssetFrontmatter fm;
    fm.voice_source = asset::VoiceSource::app_recorded;
    fm.source_file = c.source_file;
    auto outcome = transcribe_voice_memo(request(fm), engine());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, TranscribeError::Kind::Failed);
    EXPECT_TRUE(outcome.error().message.starts_with(c.message)) << outcome.error().message;
  }
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(details_.empty());
}

TEST_F(VoiceMemo, asks_for_access_when_the_recording_may_not_be_opened) {
  // A recording others may see but not open. Permissions do not deny root, so the call
  // runs in a child process under an unprivileged user.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  for (const auto& folder : {dir_ / "vault", dir_ / "vault/Media"})
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(recording_, fs::perms::owner_read | fs::perms::owner_write);
  asset::AssetFrontmatter fm;
  fm.voice_source = asset::VoiceSource::app_recorded;
  fm.source_file = recording_.string();

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                             ::setresuid(65534, 65534, 65534) != 0))
      ::_exit(3);
    auto r = request(fm);
    r.events = nullptr;
    auto outcome = transcribe_voice_memo(r, engine());
    bool as_expected = !outcome && outcome.error().kind == TranscribeError::Kind::NoAccess &&
                       outcome.error().message == voice_memo_no_access_text("Scribbet") && calls_.empty();
    ::_exit(as_expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not the access outcome; 3: could not become an unprivileged user";
}

TEST_F(VoiceMemo, passes_engine_failures_on_unchanged) {
  asset::AssetFrontmatter fm;
  fm.voice_source = asset::VoiceSource::app_recorded;
  fm.source_file = recording_.string();
  answer_ = std::unexpected(TranscribeError::stalled("the engine did not answer"));
  auto outcome = transcribe_voice_memo(request(fm), engine());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), TranscribeError::stalled("the engine did not answer"));
}

TEST(VoiceMemoTexts, names_the_edition_in_every_place_of_the_access_text) {
  EXPECT_EQ(
      voice_memo_no_access_text("Scribbet"),
      "macOS does not let Scribbet open this recording: Voice Memos keeps its recordings in a folder only "
      "apps "
      "with Full Disk Access may read. To have Scribbet transcribe it, turn Scribbet on in System Settings → "
      "Privacy & Security → Full Disk Access, then quit and reopen Scribbet. An app on this Mac that already "
      "has "
      "that access (Lumvale, Scribbet) transcribes it without this.");
}

}  // namespace
}  // namespace lumvale::workers
