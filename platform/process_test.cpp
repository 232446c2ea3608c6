#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/testing/temp_dir.h"
#include "platform/process_watch.h"

namespace lumvale::platform {
namespace {

using namespace std::chrono_literals;

Result<RunResult> sh(const std::string& script, RunOptions options = {}) {
  std::vector<std::string> args = {"-c", script};
  return run_process("/bin/sh", args, options);
}

TEST(Process, collects_both_streams_and_the_exit_status) {
  auto r = sh("echo out; echo err >&2; exit 3");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->timed_out);

  auto killed = sh("kill -9 $$");
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->signal, SIGKILL);
  EXPECT_EQ(killed->exit_code, -1);
}

TEST(Process, arguments_are_passed_as_they_are) {
  std::vector<std::string> args = {"a b", "$(echo no)", ";", "*"};
  auto r = run_process("/bin/echo", args);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "a b $(echo no) ; *\n");
}

TEST(Process, reads_nothing_from_its_standard_input_and_inherits_no_descriptors) {
  auto r = sh("cat; ls /proc/self/fd | wc -l");
  ASSERT_TRUE(r.has_value());
  // 0, 1, 2 and the descriptor ls opens to read the folder.
  EXPECT_EQ(r->out, "4\n");
}

TEST(Process, a_time_out_kills_the_whole_group) {
  // The child starts a grandchild that would outlive it and prints its pid.
  auto r = sh("sleep 30 & echo $!; wait", RunOptions{300ms});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->timed_out);
  int grandchild = std::stoi(r->out);
  for (int i = 0; i < 100 && process_is_running(grandchild); ++i) ::usleep(20000);
  EXPECT_FALSE(process_is_running(grandchild));
}

TEST(Process, caps_what_it_keeps_and_reports_programs_it_cannot_start) {
  auto r = sh("head -c 100000 /dev/zero", RunOptions{10s, 1000});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_EQ(r->exit_code, 0);

  auto missing = run_process("/nonexistent/program", {});
  EXPECT_FALSE(missing.has_value());
  EXPECT_TRUE(find_on_path("sh").has_value());
  EXPECT_FALSE(find_on_path("no-such-program-here").has_value());
}

TEST(Process, a_detached_start_has_its_own_session_and_only_dev_null_for_streams) {
  lumvale::testing::TempDir dir;
  const auto report = dir / "report";
  // A descriptor this process holds open without close-on-exec: the child must not get it.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string script = R"(read -r _ _ _ _ _ sid _ < /proc/$$/stat
in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); err=$(readlink /proc/$$/fd/2)
leaked=no; [ -e /proc/$$/fd/$2 ] && leaked=yes
printf '%s %s %s %s %s %s' "$$" "$sid" "$in" "$out" "$err" "$leaked" > "$1.tmp" && mv "$1.tmp" "$1")";
  std::vector<std::string> args = {"-c", script, "sh", report.string(), std::to_string(fds[1])};
  auto started = start_detached("/bin/sh", args);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(started.has_value()) << started.error().display();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(report) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  std::ifstream in(report);
  std::string pid, sid, stdin_target, stdout_target, stderr_target, leaked;
  ASSERT_TRUE(in >> pid >> sid >> stdin_target >> stdout_target >> stderr_target >> leaked) << "no report";
  EXPECT_EQ(sid, pid);  // a session leader: a new session
  EXPECT_NE(sid, std::to_string(::getsid(0)));
  EXPECT_EQ(stdin_target, "/dev/null");
  EXPECT_EQ(stdout_target, "/dev/null");
  EXPECT_EQ(stderr_target, "/dev/null");
  EXPECT_EQ(leaked, "no");
}

TEST(Process, a_detached_start_of_a_missing_program_fails_with_the_reason) {
  auto missing = start_detached("/nonexistent/program", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace lumvale::platform
