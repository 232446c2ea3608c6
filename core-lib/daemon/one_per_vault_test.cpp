#include "core-lib/daemon/one_per_vault.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core-lib/daemon/port_file.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"
#include "platform/process_table.h"
#include "platform/process_watch.h"

namespace lumvale::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lumvale::testing::TempDir;

TEST(OnePerVault, recognises_only_daemons_of_the_same_vault) {
  const fs::path exe = "/opt/app/lumvale_daemon";
  const fs::path cwd = "/state/vault-a/agent-cwd";
  struct Case {
    const char* what;
    std::optional<fs::path> executable;
    std::vector<std::string> args;
    std::optional<fs::path> working_folder;
    bool same;
  };
  const Case cases[] = {
      {"same daemon", exe, {"lumvale_daemon", "daemon"}, cwd, true},
      {"trailing separator and extra args", fs::path("/opt/app/./lumvale_daemon"), {"x", "daemon", "--port", "0"},
       fs::path("/state/vault-a/agent-cwd/"), true},
      {"another vault", exe, {"lumvale_daemon", "daemon"}, fs::path("/state/vault-b/agent-cwd"), false},
      {"another install", fs::path("/opt/other/lumvale_daemon"), {"lumvale_daemon", "daemon"}, cwd, false},
      {"mcp-server", exe, {"lumvale_daemon", "mcp-server"}, cwd, false},
      {"tool", exe, {"lumvale_daemon", "tool", "daemon"}, cwd, false},
      {"one argument", exe, {"daemon"}, cwd, false},
      {"executable unreadable", std::nullopt, {"lumvale_daemon", "daemon"}, cwd, false},
      {"working folder unreadable", exe, {"lumvale_daemon", "daemon"}, std::nullopt, false},
      {"no arguments", exe, {}, cwd, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_same_vault_daemon(c.executable, c.args, c.working_folder, exe, cwd), c.same);
  }
}

// Real processes that look like daemons: a copy of the shell named lumvale_daemon, run
// as "lumvale_daemon daemon" in a vault's agent working folder, where "daemon" is the
// script the shell reads. With "stubborn" as its next argument the script ignores SIGTERM.
class OnePerVaultProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    own_exe_ = install_copy("bin");
    other_exe_ = install_copy("other-install");
    vault_a_ = make_agent_cwd("vault-a");
    vault_b_ = make_agent_cwd("vault-b");
  }
  void TearDown() override {
    const std::vector<pid_t> left = children_;  // reap() edits the list
    for (pid_t pid : left) {
      ::kill(pid, SIGKILL);
      reap(pid);
    }
  }

  fs::path install_copy(const std::string& folder) {
    const fs::path exe = dir_.mkdir(folder) / "lumvale_daemon";
    fs::copy_file(fs::canonical("/bin/sh"), exe);
    fs::permissions(exe, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    return exe;
  }
  fs::path make_agent_cwd(const std::string& vault) {
    const fs::path cwd = dir_.mkdir(vault + "/agent-cwd");
    const std::string script =
        "[ \"$1\" = stubborn ] && trap '' TERM\n"
        ": > \"ready-$$\"\n"
        "while :; do sleep 1; done\n";
    dir_.write(vault + "/agent-cwd/daemon", script);
    dir_.write(vault + "/agent-cwd/tool", script);
    return cwd;
  }

  // Starts `exe` with `args` in `cwd` and waits until its script is running.
  pid_t start(const fs::path& exe, std::vector<std::string> args, const fs::path& cwd) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string exe_text = exe.string(), cwd_text = cwd.string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::signal(SIGTERM, SIG_DFL);
      if (::chdir(cwd_text.c_str()) != 0) ::_exit(126);
      ::execv(exe_text.c_str(), argv.data());
      ::_exit(127);
    }
    children_.push_back(pid);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(cwd / ("ready-" + std::to_string(pid)))) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "child " << pid << " did not start";
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    return pid;
  }

  // The signal that ended the child, or 0 when it is still running after a while.
  int ended_by(pid_t pid) {
    auto handle = platform::ProcessHandle::open(pid);
    if (handle && !handle->wait_for_exit(10s)) return 0;
    int status = reap(pid);
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }
  bool still_running(pid_t pid) {
    auto handle = platform::ProcessHandle::open(pid);
    return handle && !handle->wait_for_exit(0ms);
  }
  int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::erase(children_, pid);
    return status;
  }

  TempDir dir_;
  fs::path own_exe_, other_exe_, vault_a_, vault_b_;
  std::vector<pid_t> children_;
};

TEST_F(OnePerVaultProcesses, ends_the_daemons_of_this_vault_and_nothing_else) {
  lumvale::testing::LogCapture logs;
  const pid_t older = start(own_exe_, {"lumvale_daemon", "daemon"}, vault_a_);
  const pid_t stubborn = start(own_exe_, {"lumvale_daemon", "daemon", "stubborn"}, vault_a_);
  const pid_t other_vault = start(own_exe_, {"lumvale_daemon", "daemon"}, vault_b_);
  const pid_t other_install = start(other_exe_, {"lumvale_daemon", "daemon"}, vault_a_);
  const pid_t tool = start(own_exe_, {"lumvale_daemon", "tool"}, vault_a_);

  EXPECT_EQ(stop_other_vault_daemons_of(own_exe_, vault_a_, 300ms), 2u);

  EXPECT_EQ(ended_by(older), SIGTERM);
  EXPECT_EQ(ended_by(stubborn), SIGKILL);  // ignored the request, so it was forced after the grace
  EXPECT_TRUE(still_running(other_vault));
  EXPECT_TRUE(still_running(other_install));
  EXPECT_TRUE(still_running(tool));

  EXPECT_TRUE(logs.contains(fmt::format("one daemon per vault: pid {} already serves this vault (started ", older)));
  EXPECT_TRUE(logs.has(spdlog::level::warn,
                       fmt::format("one daemon per vault: pid {} did not stop within 300ms; forcing it", stubborn)));
  EXPECT_FALSE(logs.contains(fmt::format("pid {} did not stop", older)));

  // Nothing of this vault is left: the next start finds none, at once.
  EXPECT_EQ(stop_other_vault_daemons_of(own_exe_, vault_a_, 300ms), 0u);
}

TEST_F(OnePerVaultProcesses, a_signal_never_reaches_a_process_that_has_ended) {
  const pid_t pid = start(own_exe_, {"lumvale_daemon", "daemon"}, vault_a_);
  const auto ticks = platform::process_start_ticks(pid);
  ASSERT_TRUE(ticks);
  auto pidfd = platform::ProcessHandle::open(pid);
  auto polling = platform::ProcessHandle::open_polling(pid);
  ASSERT_TRUE(pidfd && polling);
  EXPECT_TRUE(platform::send_signal(*polling, 0, ticks).has_value());
  EXPECT_FALSE(platform::send_signal(*polling, 0, *ticks + 1).has_value());  // another start time: not ours
  ::kill(pid, SIGKILL);
  reap(pid);
  // Reaped: its pid may now belong to anyone else, but the pidfd still names the old process.
  EXPECT_FALSE(platform::send_signal(*pidfd, SIGTERM, ticks).has_value());
  EXPECT_FALSE(platform::send_signal(*polling, SIGTERM, ticks).has_value());
}

TEST(OnePerVaultStartupLock, a_second_start_waits_for_the_first_to_finish) {
  TempDir dir;
  const fs::path state = dir / "state/vault-a";
  auto first = acquire_startup_lock(state);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_TRUE(fs::exists(state / "daemon-startup.lock"));

  std::atomic<bool> first_done{false};
  std::atomic<bool> second_saw_first_done{false};
  std::thread second([&] {
    auto lock = acquire_startup_lock(state);
    second_saw_first_done = lock.has_value() && first_done.load();
  });
  std::this_thread::sleep_for(50ms);  // give the second start a chance to jump the queue
  first_done = true;
  first->release();
  second.join();
  EXPECT_TRUE(second_saw_first_done);
}

TEST(OnePerVaultStartupLock, a_port_file_written_after_a_start_began_is_told_apart_from_an_earlier_one) {
  TempDir dir;
  const fs::path file = dir / "daemon.port";
  const auto began = fs::file_time_type::clock::now();
  EXPECT_FALSE(port_file_written_since(file, began));  // none at all

  ASSERT_TRUE(write_port_file(file, 4242).has_value());
  fs::last_write_time(file, began - 1h);  // an earlier daemon's
  EXPECT_FALSE(port_file_written_since(file, began));

  ASSERT_TRUE(write_port_file(file, 4242).has_value());  // the same port, written by a start since
  EXPECT_TRUE(port_file_written_since(file, began));

  // This process began before the file was written.
  const auto started = own_process_start_time();
  ASSERT_TRUE(started.has_value());
  EXPECT_LE(*started, fs::file_time_type::clock::now());
  EXPECT_TRUE(port_file_written_since(file, *started));
}

}  // namespace
}  // namespace lumvale::daemon
