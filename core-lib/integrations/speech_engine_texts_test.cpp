#include "core-lib/integrations/speech_engine_texts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "core/testing/temp_dir.h"

namespace lumvale::integrations {
namespace {

namespace fs = std::filesystem;
using Kind = TranscribeError::Kind;

TEST(TranscribeError, shows_each_kind_with_its_text_and_debug_form) {
  struct Case {
    TranscribeError error;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {TranscribeError::preempted(), "Transcription aborted", "Preempted"},
      {TranscribeError::timeout(), "Transcription stalled \u2014 no progress from murmel for 10 minutes", "Timeout"},
      {TranscribeError::not_applicable("empty"), "Not applicable: empty", "NotApplicable(empty)"},
      {TranscribeError::stalled("later"), "Stalled: later", "Stalled(later)"},
      {TranscribeError::no_access("grant it"), "grant it", "NoAccess(grant it)"},
      {TranscribeError::failed("boom"), "boom", "Failed(boom)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug_text(), c.debug);
  }
}

class ClassifyScribbetError : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_ = dir_.mkdir("tmp");
    documents_ = dir_.mkdir("Documents");
  }
  // A file outside the temporary folder, last modified `age` ago.
  fs::path recording(std::string_view name, std::chrono::seconds age) {
    fs::path p = dir_.write(std::string("Documents/") + std::string(name), "data");
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
    return p;
  }
  TranscribeError classify(std::string text, const fs::path& audio) {
    return classify_scribbet_error(std::move(text), audio, "Scribbet", temp_);
  }

  testing::TempDir dir_;
  fs::path temp_;
  fs::path documents_;
};

TEST_F(ClassifyScribbetError, turns_each_failure_text_into_its_kind) {
  const std::string refusal = R"(Murmel transcribe failed: {"error":{"code":"invalid_audio","message":"bad"}})";
  const fs::path fresh = recording("fresh.m4a", std::chrono::minutes(10));
  const fs::path old = recording("old.m4a", std::chrono::hours(2));
  const fs::path converted = dir_.write("tmp/lv_video_audio_1.wav", "x");
  const fs::path future = recording("future.m4a", std::chrono::seconds(-7200));
  const fs::path missing = documents_ / "gone.m4a";

  struct Case {
    std::string name;
    std::string text;
    fs::path audio;
    Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"open refused by the system", "Failed to open audio file: Operation not permitted (os error 1)", fresh,
       Kind::NoAccess,
       "macOS does not let Scribbet open this recording: Voice Memos keeps its recordings in a folder only apps "
       "with Full Disk Access may read. To have Scribbet transcribe it, turn Scribbet on in System Settings \u2192 "
       "Privacy & Security \u2192 Full Disk Access, then quit and reopen Scribbet. An app on this Mac that already "
       "has that access (Lumvale, Scribbet) transcribes it without this."},
      {"open failure for a missing file", "Failed to open audio file: No such file or directory (os error 2)", fresh,
       Kind::Failed, "Failed to open audio file: No such file or directory (os error 2)"},
      {"engine did not take the request", "Failed to send transcribe request to murmel: connection refused", fresh,
       Kind::Stalled, "the scribbet engine did not answer: Failed to send transcribe request to murmel: connection refused"},
      {"undecodable young file", refusal, fresh, Kind::Stalled, "the audio file cannot be read yet: " + refusal},
      {"undecodable old file", refusal, old, Kind::NotApplicable,
       "the audio file is empty or unfinished, so there is nothing to transcribe"},
      {"undecodable temporary file", refusal, converted, Kind::NotApplicable,
       "the audio file is empty or unfinished, so there is nothing to transcribe"},
      {"undecodable file dated in the future", refusal, future, Kind::Stalled,
       "the audio file cannot be read yet: " + refusal},
      {"undecodable file without metadata", refusal, missing, Kind::Stalled,
       "the audio file cannot be read yet: " + refusal},
      {"anything else", "Murmel transcribe failed: busy", fresh, Kind::Failed, "Murmel transcribe failed: busy"},
      {"empty text", "", fresh, Kind::Failed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TranscribeError e = classify(c.text, c.audio);
    EXPECT_EQ(transcribe_error_kind_name(e.kind), transcribe_error_kind_name(c.kind));
    EXPECT_EQ(e.message, c.message);
  }
}

TEST_F(ClassifyScribbetError, counts_a_temporary_folder_reached_through_a_link) {
  fs::path link = dir_ / "tmp-link";
  fs::create_directory_symlink(temp_, link);
  fs::path converted = dir_.write("tmp/chunk.wav", "x");
  TranscribeError e = classify_scribbet_error(R"(x "code":"invalid_audio")", converted, "Scribbet", link);
  EXPECT_EQ(e.kind, Kind::NotApplicable);
}

TEST(IsTransientTransportError, accepts_passing_connection_faults_in_any_case) {
  struct Case {
    std::string text;
    bool transient;
  };
  const Case cases[] = {
      {"error decoding response body", true},
      {"Error reading murmel stream chunk: CONNECTION RESET by peer", true},
      {"connection closed before message completed", true},
      {"Broken Pipe", true},
      {"unexpected EOF during chunk size line", true},
      {"connection refused", false},
      {"operation timed out", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_transient_transport_error(c.text), c.transient);
  }
}

}  // namespace
}  // namespace lumvale::integrations
