// `lumvale_daemon transcribe` as a person runs it at a console: in this process with
// --text-only, through the vault's running daemon, and through a short-lived daemon
// it starts itself and that ends itself once idle. The speech engine is the stand-in.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core-lib/daemon/port_file.h"
#include "platform/process_watch.h"
#include "tests/e2e/e2e_harness.h"

namespace lumvale::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTranscript = "the ferry leaves at nine from the north pier";

// A short spoken clip, 16 kHz mono WAV, outside the vault.
fs::path make_clip(const Sandbox& sandbox) {
  const fs::path raw = sandbox.root() / "clip.raw.wav";
  const fs::path clip = sandbox.root() / "Recordings" / "ferry.wav";
  fs::create_directories(clip.parent_path());
  EXPECT_TRUE(run_program({"espeak-ng", "-w", raw.string(), "the ferry leaves at nine"}));
  EXPECT_TRUE(run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", raw.string(), "-ar",
                           "16000", "-ac", "1", clip.string()}));
  return clip;
}

// The pid a daemon reports on /status; 0 when none answers.
int daemon_pid(std::uint16_t port) {
  HttpReply reply = http(port, "GET", "/status");
  if (reply.status != 200) return 0;
  auto at = reply.body.find("\"pid\":");
  return at == std::string::npos ? 0 : std::atoi(reply.body.c_str() + at + 6);
}

class TranscribeCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_.enable_transcription();
    sandbox_.install_engine();
    env_ = {{"MURMEL_STANDIN_TEXT", kTranscript},
            {"MURMEL_STANDIN_RECORD", (sandbox_.root() / "murmel-record.jsonl").string()},
            {"MURMEL_STANDIN_COUNTER", (sandbox_.root() / "murmel-counter").string()},
            {"LV_DAEMON_LOOP_MS", "300"}};
    clip_ = make_clip(sandbox_);
  }

  Finished transcribe(std::vector<std::string> extra) {
    std::vector<std::string> args{"transcribe", clip_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    Daemon command(sandbox_, args, env_);
    return command.wait(45s);
  }

  Sandbox sandbox_;
  std::map<std::string, std::string> env_;
  fs::path clip_;
};

TEST_F(TranscribeCommand, text_only_prints_the_transcript_and_imports_nothing) {
  Finished done = transcribe({"--text-only", "-m", "tiny"});
  ASSERT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(done.out, std::string("Transcription:\n") + kTranscript + "\n\n");
  EXPECT_NE(done.err.find("Model loaded successfully!"), std::string::npos) << done.err;
  EXPECT_NE(done.err.find("[Segment 1] "), std::string::npos) << done.err;
  EXPECT_NE(done.err.find("Transcription complete!"), std::string::npos) << done.err;
  EXPECT_FALSE(fs::exists(sandbox_.port_file())) << "no daemon was involved";
}

TEST_F(TranscribeCommand, uses_the_running_daemon_and_prints_the_transcript_alone) {
  Daemon daemon(sandbox_, {"daemon", "--port", "0"}, env_);
  auto port = daemon.wait_for_port();
  ASSERT_TRUE(port) << daemon.err_so_far();

  Finished done = transcribe({});
  ASSERT_EQ(done.exit_code, 0) << done.err << "\n--- daemon:\n" << daemon.err_so_far();
  EXPECT_EQ(done.out, std::string(kTranscript) + "\n");
  EXPECT_NE(done.err.find("Using the running daemon (http://127.0.0.1:" + std::to_string(*port) + ")."),
            std::string::npos)
      << done.err;
  EXPECT_NE(done.err.find("Imported into the library; transcribing…"), std::string::npos) << done.err;

  // The same recording again is answered from its note.
  Finished again = transcribe({});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, std::string(kTranscript) + "\n");
  EXPECT_NE(again.err.find("Already imported: "), std::string::npos) << again.err;
}

TEST_F(TranscribeCommand, starts_a_daemon_that_ends_itself_once_idle) {
  Finished done = transcribe({});
  // Whatever happened, the started daemon must not outlive the test.
  std::optional<std::uint16_t> port = daemon::read_port_file(sandbox_.port_file());
  const int pid = port ? daemon_pid(*port) : 0;
  auto cleanup = [pid] {
    if (pid > 0 && platform::process_is_running(pid)) ::kill(pid, SIGKILL);
  };

  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(done.out, std::string(kTranscript) + "\n");
  EXPECT_NE(done.err.find("Started a background daemon (http://127.0.0.1:"), std::string::npos) << done.err;
  ASSERT_GT(pid, 0) << "no daemon answers on the port file's port";

  // Idle shutdown after 30 s without jobs or /progress subscribers: the port file goes.
  const bool ended = eventually([&] { return !platform::process_is_running(pid); }, 60s);
  cleanup();
  EXPECT_TRUE(ended) << "the started daemon did not end itself";
  EXPECT_FALSE(fs::exists(sandbox_.port_file()));
}

}  // namespace
}  // namespace lumvale::e2e
