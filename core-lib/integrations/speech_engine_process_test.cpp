#include "core-lib/integrations/speech_engine_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/testing/temp_dir.h"
#include "platform/known_folders.h"
#include "platform/process_watch.h"

extern char** environ;

namespace lumvale::integrations {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

TEST(WhisperThreadCount, keeps_between_two_and_eight) {
  struct Case {
    std::optional<unsigned> hardware;
    std::int32_t threads;
  };
  const Case cases[] = {{std::nullopt, 2}, {0u, 2}, {1u, 2}, {2u, 2}, {3u, 2}, {4u, 3}, {9u, 8}, {16u, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hardware.value_or(0));
    EXPECT_EQ(whisper_thread_count_for(c.hardware), c.threads);
  }
  EXPECT_GE(whisper_thread_count(), 2);
  EXPECT_LE(whisper_thread_count(), 8);
}

TEST(StderrTail, keeps_the_latest_part_starting_on_a_character_boundary) {
  StderrTail tail;
  // Two-byte characters starting at odd offsets, 16000 bytes in all: the cut point
  // (an even offset) falls inside a character.
  std::string filler = "x";
  while (filler.size() < 15999) filler += "\u00e9";
  filler += "x";
  tail.append(filler);
  EXPECT_EQ(tail.size(), 16000u);
  tail.append(std::string(499, 'y') + "\n");
  EXPECT_EQ(tail.size(), StderrTail::kKeepBytes - 1);
  std::string kept = tail.text();
  EXPECT_NE(static_cast<unsigned char>(kept[0]) & 0xC0, 0x80) << "starts inside a character";
  EXPECT_TRUE(kept.ends_with(std::string(499, 'y')));

  for (int i = 0; i < 100; ++i) {
    tail.append(std::string(1000, 'z') + "\n");
    ASSERT_LE(tail.size(), StderrTail::kMaxBytes);
  }
}

TEST(StderrTail, gives_the_trimmed_text_and_empties_itself_when_the_language_is_taken) {
  StderrTail tail;
  tail.append("  word  \n");
  EXPECT_EQ(tail.text(), "word");
  EXPECT_FALSE(tail.mentions_detected_language());

  tail.append("whisper: auto-detected language: en (p = 0.9)\n");
  tail.append("noise\r\n");
  tail.append("whisper: auto-detected language: de more words\r\n");
  tail.append("auto-detected language:   \n");
  EXPECT_TRUE(tail.mentions_detected_language());
  EXPECT_EQ(tail.take_detected_language(), "de");
  EXPECT_EQ(tail.text(), "");
  EXPECT_FALSE(tail.take_detected_language());
}

TEST(DetectedLanguage, reads_the_word_after_the_most_recent_marker) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> language;
  };
  const Case cases[] = {
      {"none", "nothing here\n", std::nullopt},
      {"marker with only spaces", "auto-detected language:    \n", std::nullopt},
      {"second line among others", "a\nx auto-detected language:  de and more\nb\n", "de"},
      {"no final line break", "auto-detected language: fr", "fr"},
      {"carriage return dropped", "auto-detected language: nl\r\n", "nl"},
      {"later empty marker passed over", "auto-detected language: en\nauto-detected language:\n", "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detected_language_in(c.text), c.language);
  }
}

TEST(CutAtCharBoundary, never_splits_a_character) {
  std::string line(4095, 'a');
  line += "\u00e9tail";  // the two-byte character starts at byte 4095
  EXPECT_EQ(cut_at_char_boundary(line, 4096), std::string(4095, 'a'));
  EXPECT_EQ(cut_at_char_boundary("short", 4096), "short");
}

TEST(GpuAttemptClock, is_empty_until_the_first_attempt) {
  GpuAttemptClock clock;
  EXPECT_FALSE(clock.since_last_gpu_attempt());
  clock.record_gpu_attempt();
  ASSERT_TRUE(clock.since_last_gpu_attempt());
  clock.set_last_attempt(Clock::now() - std::chrono::seconds(600));
  EXPECT_GE(*clock.since_last_gpu_attempt(), std::chrono::seconds(600));
}

// --- the child ---

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(EngineChild, runs_in_its_own_group_with_empty_input_and_the_added_environment) {
  ::setenv("LV_ENGINE_CHILD_KEPT", "inherited", 1);
  auto child = EngineChild::spawn(
      "/bin/sh",
      {"sh", "-c",
       "echo \"pgid=$(cut -d' ' -f5 /proc/$$/stat) pid=$$\"; read line; echo \"read=$? [$line]\"; "
       "echo \"env=$LV_ENGINE_CHILD_ADDED $LV_ENGINE_CHILD_KEPT\"; echo err >&2"},
      {{"LV_ENGINE_CHILD_ADDED", "added"}});
  ::unsetenv("LV_ENGINE_CHILD_KEPT");
  ASSERT_TRUE(child) << child.error().display();
  std::string out = read_all(child->stdout_fd());
  std::string err = read_all(child->stderr_fd());
  EXPECT_NE(out.find("pgid=" + std::to_string(child->pid()) + " pid=" + std::to_string(child->pid())),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("read=1 []"), std::string::npos) << out;  // end of input at once
  EXPECT_NE(out.find("env=added inherited"), std::string::npos) << out;
  EXPECT_EQ(err, "err\n");
  child->kill_and_wait();
  EXPECT_FALSE(child->is_alive());
}

TEST(EngineChild, reports_a_program_that_cannot_start) {
  auto child = EngineChild::spawn("/nonexistent/murmel", {"murmel"}, {});
  ASSERT_FALSE(child);
  EXPECT_NE(child.error().display().find("No such file or directory"), std::string::npos) << child.error().display();
}

TEST(EngineChild, kills_the_whole_group_when_released) {
  int grandchild = -1;
  {
    auto child = EngineChild::spawn("/bin/sh", {"sh", "-c", "sleep 60 & echo $!; wait"}, {});
    ASSERT_TRUE(child);
    std::string carry, line;
    ASSERT_EQ(read_line_until(child->stdout_fd(), carry, line, Clock::now() + std::chrono::seconds(10)),
              LineRead::line);
    grandchild = std::stoi(line);
    EXPECT_TRUE(child->is_alive());
  }
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (platform::process_is_running(grandchild) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(platform::process_is_running(grandchild));
}

// The daemon's stand-in for the test below: spawns a long sleep as its engine, tells
// its pid on standard output, and waits to be killed.
TEST(EngineChild, helper_process_for_the_death_test) {
  const char* out = std::getenv("LV_ENGINE_CHILD_HELPER_OUT");
  if (!out) GTEST_SKIP() << "only run by dies_with_the_daemon";
  auto child = EngineChild::spawn("/bin/sleep", {"sleep", "120"}, {});
  if (!child) std::_Exit(3);
  { std::ofstream(out) << child->pid() << "\n"; }
  std::this_thread::sleep_for(std::chrono::seconds(120));
  std::_Exit(0);
}

TEST(EngineChild, dies_with_the_daemon_however_it_dies) {
  testing::TempDir dir;
  fs::path out = dir / "pid";
  auto self = platform::current_executable();
  ASSERT_TRUE(self);
  std::string self_text = self->string();
  std::string filter = "--gtest_filter=EngineChild.helper_process_for_the_death_test";
  char* argv[] = {self_text.data(), filter.data(), nullptr};
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  env_store.push_back("LV_ENGINE_CHILD_HELPER_OUT=" + out.string());
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t helper = -1;
  ASSERT_EQ(::posix_spawn(&helper, self_text.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);

  int engine = -1;
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    std::ifstream in(out);
    if (in >> engine) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GT(engine, 0) << "the helper did not start its engine";
  EXPECT_TRUE(platform::process_is_running(engine));

  ::kill(helper, SIGKILL);
  int status = 0;
  ::waitpid(helper, &status, 0);

  deadline = Clock::now() + std::chrono::seconds(2);
  while (platform::process_is_running(engine) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  bool still_running = platform::process_is_running(engine);
  if (still_running) ::kill(engine, SIGKILL);
  EXPECT_FALSE(still_running) << "the engine outlived the daemon";
}

TEST(ReadLineUntil, hands_over_what_was_read_past_the_line) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "first\nsecond\nthi", 16), 16);
  std::string carry, line;
  auto soon = [] { return Clock::now() + std::chrono::milliseconds(200); };
  EXPECT_EQ(read_line_until(fds[0], carry, line, soon()), LineRead::line);
  EXPECT_EQ(line, "first");
  EXPECT_EQ(carry, "second\nthi");
  EXPECT_EQ(read_line_until(fds[0], carry, line, soon()), LineRead::line);
  EXPECT_EQ(line, "second");
  EXPECT_EQ(read_line_until(fds[0], carry, line, soon()), LineRead::timeout);
  ::close(fds[1]);
  EXPECT_EQ(read_line_until(fds[0], carry, line, soon()), LineRead::line);
  EXPECT_EQ(line, "thi");
  EXPECT_EQ(read_line_until(fds[0], carry, line, soon()), LineRead::eof);
  ::close(fds[0]);
}

}  // namespace
}  // namespace lumvale::integrations
