#include "core-lib/integrations/media_probe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <charconv>
#include <thread>

#include "core/testing/temp_dir.h"
#include "platform/process_watch.h"
#include "platform/testing/scoped_env.h"

extern char** environ;

namespace lumvale::integrations {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a program found on PATH with stdin from /dev/null; its exit status, -1 when it
// could not be started.
int run(std::vector<std::string> args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A one-second tone made by the real ffmpeg, with the given extra arguments.
fs::path make_audio(const fs::path& out, std::vector<std::string> extra) {
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                                   "-y",     "-f",       "lavfi",        "-i",        "sine=d=1"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(out.string());
  EXPECT_EQ(run(args), 0) << "ffmpeg could not make " << out;
  return out;
}

fs::path write_script(const testing::TempDir& dir, std::string_view name, std::string_view body) {
  fs::path p = dir.write(name, fmt::format("#!/bin/sh\n{}\n", body));
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

class MediaProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!find_ffmpeg()) GTEST_SKIP() << "ffmpeg is not on PATH";
  }
  testing::TempDir dir_;
};

TEST_F(MediaProbe, reads_the_creation_time_that_ffmpeg_reports) {
  auto tagged = make_audio(dir_ / "tagged.m4a", {"-metadata", "creation_time=2024-05-01T10:00:00Z"});
  EXPECT_EQ(probe_creation_time(tagged), "2024-05-01T10:00:00.000000Z");

  auto untagged = make_audio(dir_ / "untagged.m4a", {});
  EXPECT_EQ(probe_creation_time(untagged), std::nullopt);
  EXPECT_EQ(probe_creation_time(dir_.write("notes.txt", "not media")), std::nullopt);
  EXPECT_EQ(probe_creation_time(dir_ / "missing.m4a"), std::nullopt);
}

TEST_F(MediaProbe, gives_nothing_when_ffmpeg_cannot_be_found) {
  auto tagged = make_audio(dir_ / "tagged.m4a", {"-metadata", "creation_time=2024-05-01T10:00:00Z"});
  platform::testing::ScopedEnv env;
  env.set("PATH", dir_.mkdir("empty-bin").string());
  EXPECT_EQ(find_ffmpeg(), std::nullopt);
  EXPECT_EQ(probe_creation_time(tagged), std::nullopt);
}

TEST(MediaProbeOutput, takes_the_first_creation_time_that_reads) {
  struct Case {
    std::string_view output;
    std::optional<std::string> time;
  };
  const Case cases[] = {
      {"  Metadata:\n    creation_time   : 2024-05-01T10:00:00.000000Z\n", "2024-05-01T10:00:00.000000Z"},
      {"creation_time: 2024-05-01T10:00:00+02:00\r\n", "2024-05-01T10:00:00+02:00"},
      // values that don't start like a year of these centuries, or don't read, are passed over
      {"creation_time : 0000-00-00T00:00:00Z\ncreation_time : 2023-01-02T03:04:05Z\n",
       "2023-01-02T03:04:05Z"},
      {"creation_time : 2024-05-01 10:00:00\ncreation_time : 1999-12-31T23:59:59Z", "1999-12-31T23:59:59Z"},
      {"creation_time : 2199-01-01T00:00:00Z\n", std::nullopt},
      {"creation_time\ncreation_time :\n", std::nullopt},
      {"  encoder : Lavf\n  date : 2024-05-01T10:00:00Z\n", std::nullopt},
      {"x creation_time : 2024-05-01T10:00:00Z\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(creation_time_from_ffmpeg_output(c.output), c.time);
  }
}

// Stand-ins for ffmpeg show what the probe hands the program and how it ends one that
// hangs.
TEST(MediaProbeRun, passes_two_arguments_and_no_input) {
  testing::TempDir dir;
  fs::path seen = dir / "seen.txt";
  auto fake = write_script(dir, "ffmpeg",
                           fmt::format("printf '%s|' \"$@\" > '{}'\ncat >> '{}'\n"
                                       "echo '    creation_time   : 2020-02-02T02:02:02Z' >&2\nexit 1",
                                       seen.string(), seen.string()));
  fs::path media = dir.write("a b.m4a", "");
  EXPECT_EQ(probe_creation_time_with(fake, media, 10s), "2020-02-02T02:02:02Z");
  EXPECT_EQ(testing::read_file(seen), fmt::format("-i|{}|", media.string()));

  // A relative path reaches ffmpeg as an absolute one.
  auto cwd = fs::current_path();
  fs::current_path(dir.path());
  auto relative = probe_creation_time_with(fake, "a b.m4a", 10s);
  fs::current_path(cwd);
  EXPECT_EQ(relative, "2020-02-02T02:02:02Z");
  EXPECT_EQ(testing::read_file(seen), fmt::format("-i|{}|", media.string()));
}

TEST(MediaProbeRun, kills_a_probe_that_outruns_its_time_out_with_what_it_started) {
  testing::TempDir dir;
  fs::path pids = dir / "pids.txt";
  auto fake = write_script(dir, "ffmpeg", fmt::format("sleep 600 &\necho $! > '{}'\nwait", pids.string()));
  EXPECT_EQ(probe_creation_time_with(fake, dir.write("x.m4a", ""), 1s), std::nullopt);

  // The sleep it started must be gone too (when the script got as far as starting it).
  std::string text = testing::read_file(pids);
  int grandchild = 0;
  std::from_chars(text.data(), text.data() + text.size(), grandchild);
  if (grandchild <= 0) return;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (platform::process_is_running(grandchild) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(platform::process_is_running(grandchild));
}

TEST(MediaProbeRun, refuses_a_path_that_is_not_utf8) {
  testing::TempDir dir;
  auto fake = write_script(dir, "ffmpeg", "echo 'creation_time : 2020-02-02T02:02:02Z' >&2");
  EXPECT_EQ(probe_creation_time_with(fake, dir / "bad-\xff.m4a", 10s), std::nullopt);
  EXPECT_EQ(probe_creation_time_with(fake, dir / "good.m4a", 10s), "2020-02-02T02:02:02Z");
}

}  // namespace
}  // namespace lumvale::integrations
