#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>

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

}  // namespace
}  // namespace lumvale::platform
