#include "core-lib/cli/transcribe_command.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core-lib/cli/run_cli.h"
#include "core-lib/daemon/port_file.h"
#include "core-lib/daemon/testing/client_sandbox.h"
#include "core-lib/daemon/testing/fake_daemon.h"
#include "core/models/config/derived_values.h"
#include "platform/known_folders.h"

namespace lumvale::cli {
namespace {

namespace fs = std::filesystem;
using daemon::testing::FakeDaemon;

TEST(DaemonPathGuard, names_the_flag_the_daemon_cannot_honour) {
  struct Case {
    bool translate;
    std::string model;
    std::optional<std::string> flag;
  };
  const Case cases[] = {
      {false, "large-v3-turbo", std::nullopt},
      {true, "large-v3-turbo", "--translate"},
      {true, "small", "--translate"},  // --translate wins
      {false, "small", "--model"},
      {false, "large-v3-turbo ", "--model"},  // byte for byte
      {false, "Large-v3-turbo", "--model"},
      {false, "", "--model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(daemon_path_unsupported_flag(c.translate, c.model), c.flag);
  }
}

TEST(DaemonPathGuard, the_dispatcher_runs_the_transcribe_body) {
  Transcribe t;
  t.input = "/nonexistent/memo.m4a";
  t.language = "auto";
  t.model = "small";
  auto result = run_cli(Cli{CliCommand(t)});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display().rfind("--model only works with --text-only", 0), 0u)
      << result.error().display();
}

TEST(TranscribeLines, segment_duration_and_language_lines) {
  EXPECT_EQ(segment_line(3, "  Hello there.\n"), "[Segment 3] Hello there.");
  EXPECT_EQ(segment_line(4, " \t\n"), std::nullopt);
  EXPECT_EQ(segment_line(5, ""), std::nullopt);
  EXPECT_EQ(duration_line(1.234), "Duration: 1.23s");
  EXPECT_EQ(duration_line(61.0), "Duration: 61.00s");
  EXPECT_EQ(detected_language_line(std::nullopt), "Detected language: None");
  EXPECT_EQ(detected_language_line("sv"), "Detected language: Some(\"sv\")");
}

// The daemon path against a stand-in daemon of this vault found through the port file.
class DaemonPathTranscribe : public daemon::testing::ClientSandbox {
 protected:
  void SetUp() override {
    ClientSandbox::SetUp();
    daemon_.serve_vault(vault_root());
    ASSERT_TRUE(daemon::write_daemon_port_file(daemon_.port()).has_value());
    recording_ = dir_.write("in/memo.m4a", "not really audio");
    note_ = dir_ / "vault/Registry/ann/voice/2024/memo.md";
    io_.reach.default_port = 0;
    io_.reach.spawn.executable = dir_ / "no-daemon-should-start";
    io_.note_poll_interval = std::chrono::milliseconds(1);
  }

  Transcribe options() const {
    Transcribe t;
    t.input = recording_;
    t.language = "auto";
    t.model = "large-v3-turbo";
    return t;
  }
  void import_replies(const std::string& status) {
    daemon_.set_import(
        {200, "{\"ok\":true,\"file_path\":\"" + note_.string() + "\",\"status\":\"" + status + "\"}"});
  }
  void write_note(const std::string& front_matter, const std::string& body = "") {
    dir_.write(fs::relative(note_, dir_.path()).string(), "---\n" + front_matter + "---\n" + body);
  }
  std::string asset_event(const std::string& fields) {
    return "event: asset-status-updated\ndata: "
           "{\"event\":\"asset-status-updated\",\"payload\":{\"file_path\":\"" +
           note_.string() + "\"" + fields + "}}\n\n";
  }

  FakeDaemon daemon_;
  fs::path recording_;
  fs::path note_;
  std::ostringstream out_;
  std::ostringstream err_;
  TranscribeIo io_{out_, err_};
};

TEST_F(DaemonPathTranscribe, prints_the_transcript_alone_on_standard_output) {
  import_replies("pending");
  write_note("status: done\naudio_status: done\n", "## Transcription\n\n  Hello from the daemon.  \n");
  daemon_.set_progress({asset_event(R"(,"detail":"loading_model")"), asset_event(R"(,"progress_percent":40)"),
                        asset_event(R"(,"audio_status":"done")")},
                       /*hold_open=*/true);
  // The note is already done when the stream opens; the client sees that either way.
  auto result = run_transcribe(options(), io_);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(out_.str(), "Hello from the daemon.\n");
  const std::string err = err_.str();
  EXPECT_EQ(err.rfind("Transcribing: " + recording_.string() +
                          "\nUsing the running daemon (http://127.0.0.1:" + std::to_string(daemon_.port()) +
                          ").\nImported into the library; transcribing…\n",
                      0),
            0u)
      << err;
  const auto bodies = daemon_.import_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0], "{\"path\":\"" + fs::canonical(recording_).string() + "\",\"language\":\"auto\"}");
}

TEST_F(DaemonPathTranscribe, follows_the_stream_until_done_and_saves_to_the_output_file) {
  import_replies("pending");
  write_note("status: processing\naudio_status: processing\n");
  // The stream announces done, then the note gets its transcript.
  daemon_.set_progress({asset_event(R"(,"progress_percent":40)"), asset_event(R"(,"audio_status":"done")")},
                       /*hold_open=*/true);
  std::thread writer;
  const fs::path output = dir_ / "out/transcript.txt";
  fs::create_directories(output.parent_path());
  Transcribe t = options();
  t.output = output;
  t.language = "";
  io_.note_poll_interval = std::chrono::milliseconds(200);
  writer = std::thread([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    write_note("status: done\naudio_status: done\ntranscription: Saved words\n");
  });
  auto result = run_transcribe(t, io_);
  writer.join();
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(lumvale::testing::read_file(output), "Saved words\n");
  EXPECT_NE(err_.str().find("\r  transcribing…  40%\n"), std::string::npos) << err_.str();
  EXPECT_NE(err_.str().find("Saved transcript to: " + output.string() + "\n"), std::string::npos)
      << err_.str();
  EXPECT_NE(daemon_.import_bodies().at(0).find("\"language\":null"), std::string::npos);
}

TEST_F(DaemonPathTranscribe, an_earlier_import_is_answered_from_its_note) {
  import_replies("already_exists");
  write_note("status: done\naudio_status: done\ntranscription: Old words\n");
  auto result = run_transcribe(options(), io_);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(out_.str(), "Old words\n");
  EXPECT_NE(
      err_.str().find("Already imported: " + note_.string() + "\nUse `force-retranscribe` to redo it.\n"),
      std::string::npos);
  EXPECT_EQ(daemon_.progress_accept(), "");  // the stream was never opened

  write_note("status: processing\naudio_status: processing\n",
             "## Transcription\n\n_Pending transcription..._\n");
  result = run_transcribe(options(), io_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(
      result.error().display(),
      note_.string() +
          " has no transcript yet (it may still be transcribing in the app); read it there when it is done");
}

TEST_F(DaemonPathTranscribe, reports_why_the_daemon_failed) {
  import_replies("pending");
  daemon_.set_progress({asset_event(R"(,"audio_status":"failed")")}, /*hold_open=*/true);
  struct Case {
    std::string front_matter;
    std::string error;
  };
  const Case cases[] = {
      {"status: failed\nerror: out of memory\n", "Transcription failed: out of memory"},
      {"status: failed\nerror: out of memory\ntranscription_error: engine crashed\n",
       "Transcription failed: engine crashed"},
      {"status: failed\n", "Transcription failed: unknown error"},
      {"status: [unterminated\n", "Transcription failed: unknown error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.front_matter);
    write_note(c.front_matter);
    auto result = run_transcribe(options(), io_);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), c.error);
  }
}

TEST_F(DaemonPathTranscribe, a_done_note_without_transcript_fails_after_ten_reads) {
  import_replies("pending");
  write_note("status: processing\n");
  daemon_.set_progress({asset_event(R"(,"audio_status":"done")")}, /*hold_open=*/true);
  auto result = run_transcribe(options(), io_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            "Transcription reported done but no transcript was found in " + note_.string());
}

TEST_F(DaemonPathTranscribe, failures_before_the_stream_carry_their_context) {
  Transcribe missing = options();
  missing.input = dir_ / "in/nothing.m4a";
  auto result = run_transcribe(missing, io_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "Input file not found: " + missing.input.string());
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(daemon_.status_requests(), 0);

  daemon_.set_import({200, R"({"ok":true,"status":"pending"})"});
  result = run_transcribe(options(), io_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            "Failed to import the audio file into the registry: the daemon's reply names no note");
  EXPECT_EQ(daemon_.progress_accept(), "");  // no stream that could never match

  daemon_.set_import({500, R"({"error":"disk full"})"});
  result = run_transcribe(options(), io_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            "Failed to import the audio file into the registry: import-file failed (500 Internal Server "
            "Error): disk "
            "full");
}

TEST_F(DaemonPathTranscribe, the_daemon_path_refuses_what_only_the_in_process_path_can_do) {
  Transcribe t = options();
  t.translate = true;
  auto result = run_transcribe(t, io_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(
      result.error().display(),
      "--translate only works with --text-only (transcribed here, not kept in your library). A recording "
      "imported into the app is transcribed with the app's own model, untranslated.");
  t.translate = false;
  t.model = "small";
  result = run_transcribe(t, io_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display().rfind("--model only works with --text-only", 0), 0u);
  EXPECT_EQ(out_.str() + err_.str(), "");
  EXPECT_EQ(daemon_.status_requests(), 0);
}

TEST(AwaitTranscript, reads_the_note_until_it_holds_a_transcript) {
  lumvale::testing::TempDir dir;
  const fs::path note = dir.write("n.md", "---\nstatus: done\ntranscription: \"  kept as stored \"\n---\n");
  auto got = await_transcript_after_import(note, std::chrono::milliseconds(1));
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, "  kept as stored ");
  auto none = await_transcript_after_import(dir / "missing.md", std::chrono::milliseconds(1));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(),
            "Transcription reported done but no transcript was found in " + (dir / "missing.md").string());
}

// ---------------------------------------------------------------- in process, with the stand-in engine

constexpr std::string_view kStandinText =
    "Hello there, this is a recording. It says a few words and then it ends.";

fs::path standin_program() {
  if (const char* dir = std::getenv("LV_TEST_TOOLS_DIR"); dir && *dir) return fs::path(dir) / "murmel";
  auto self = platform::current_executable();
  return self ? self->parent_path().parent_path() / "tools" / "murmel" : fs::path("murmel");
}

// Silence as 16 kHz mono 16-bit PCM WAV.
void write_wav(const fs::path& path, double seconds) {
  const auto data = static_cast<std::uint32_t>(seconds * 16000) * 2;
  auto le32 = [](std::uint32_t v) {
    return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  };
  auto le16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  std::string bytes = "RIFF" + le32(36 + data) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(1) +
                      le32(16000) + le32(32000) + le16(2) + le16(16) + "data" + le32(data);
  bytes.append(data, '\0');
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class InProcessTranscribe : public daemon::testing::DaemonSandbox {
 protected:
  // A model name without an expected size, so the small file below counts as installed.
  static constexpr std::string_view kModel = "standin-test";

  void SetUp() override {
    DaemonSandbox::SetUp();
    const fs::path program = standin_program();
    ASSERT_TRUE(fs::exists(program)) << "stand-in engine not built: " << program;
    for (const char* v : {"MURMEL_STANDIN_MODE", "MURMEL_STANDIN_FAULT_TIMES", "MURMEL_STANDIN_SPEED",
                          "MURMEL_STANDIN_LANGUAGE"})
      env_.unset(v);
    env_.set("LV_MURMEL_PATH", program.string());
    env_.set("MURMEL_STANDIN_RECORD", (dir_ / "record.jsonl").string());
    env_.set("MURMEL_STANDIN_COUNTER", (dir_ / "counter").string());
    env_.set("MURMEL_STANDIN_TEXT", std::string(kStandinText));
    auto model = config::whisper_model_path(kModel);
    ASSERT_TRUE(model) << model.error().display();
    std::ofstream(*model) << "dummy model";
    audio_ = dir_ / "Documents" / "memo.wav";
    write_wav(audio_, 8);
  }

  Transcribe options() const {
    Transcribe t;
    t.input = audio_;
    t.language = "auto";
    t.model = std::string(kModel);
    t.text_only = true;
    return t;
  }
  std::string record() const { return lumvale::testing::read_file(dir_ / "record.jsonl"); }

  fs::path audio_;
  std::ostringstream out_;
  std::ostringstream err_;
  TranscribeIo io_{out_, err_};
};

TEST_F(InProcessTranscribe, prints_segments_while_transcribing_and_the_transcript_at_the_end) {
  env_.set("MURMEL_STANDIN_LANGUAGE", "sv");
  auto result = run_transcribe(options(), io_);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(out_.str(), "Transcription:\n" + std::string(kStandinText) + "\n\n");
  const std::string err = err_.str();
  EXPECT_EQ(
      err.rfind("Transcribing: " + audio_.string() +
                    "\nLanguage: auto\nTranslate: false\nModel: standin-test\n"
                    "Initializing transcription service...\nModel loaded successfully!\nTranscribing...\n\n"
                    "[Segment 1] ",
                0),
      0u)
      << err;
  EXPECT_NE(err.find("\n---\nTranscription complete!\nDetected language: Some(\"sv\")\nDuration: "),
            std::string::npos)
      << err;
  EXPECT_TRUE(err.ends_with("s\n---\n\n")) << err;
  // "auto" lets the engine detect the language.
  EXPECT_NE(record().find(R"(["language","auto"])"), std::string::npos) << record();
}

TEST_F(InProcessTranscribe, writes_the_transcript_file_and_passes_other_language_words_on) {
  Transcribe t = options();
  t.language = "Auto";  // not the word auto: a language code for the engine
  t.output = dir_ / "out.txt";
  auto result = run_transcribe(t, io_);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(lumvale::testing::read_file(*t.output), "Transcription:\n" + std::string(kStandinText) + "\n");
  EXPECT_TRUE(err_.str().ends_with("Saved to: " + t.output->string() + "\n")) << err_.str();
  EXPECT_NE(record().find(R"(["language","Auto"])"), std::string::npos) << record();
}

TEST_F(InProcessTranscribe, a_missing_input_fails_before_any_engine_starts) {
  Transcribe t = options();
  t.input = dir_ / "nothing.wav";
  auto result = run_transcribe(t, io_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "Input file not found: " + t.input.string());
  EXPECT_EQ(err_.str(), "Transcribing: " + t.input.string() +
                            "\nLanguage: auto\nTranslate: false\nModel: standin-test\n");
  EXPECT_FALSE(fs::exists(dir_ / "record.jsonl"));
}

TEST_F(InProcessTranscribe, engine_failures_carry_their_context) {
  env_.set("MURMEL_STANDIN_MODE", "error_event");
  auto result = run_transcribe(options(), io_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display().rfind("Transcription failed: ", 0), 0u) << result.error().display();
  EXPECT_EQ(out_.str(), "");

  env_.set("MURMEL_STANDIN_MODE", "exit_before_ready");
  result = run_transcribe(options(), io_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display().rfind("Failed to initialize transcription service: ", 0), 0u)
      << result.error().display();
}

}  // namespace
}  // namespace lumvale::cli
