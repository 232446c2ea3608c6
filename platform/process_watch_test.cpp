#include "platform/process_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <thread>

#include "platform/testing/child_process.h"

namespace lumvale::platform {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

// Generous: only reached when the code under test is broken.
constexpr auto kPatience = 30s;

bool fd_is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(ProcessIsRunning, tells_live_processes_from_ended_ones) {
  ChildProcess live;
  ChildProcess zombie;
  zombie.kill();
  zombie.wait_until_zombie();
  ChildProcess reaped;
  reaped.kill();
  reaped.reap();

  struct Case {
    const char* what;
    int pid;
    bool running;
  };
  const Case cases[] = {
      {"this process", static_cast<int>(::getpid()), true},
      {"init", 1, true},
      {"a live child", live.pid(), true},
      {"a zombie child", zombie.pid(), false},
      {"a reaped child", reaped.pid(), false},
      {"pid 0", 0, false},
      {"a negative pid", -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(process_is_running(c.pid), c.running);
  }
}

struct Mode {
  const char* name;
  std::optional<ProcessHandle> (*open)(int);
  bool has_fd;
};
const Mode kModes[] = {{"pidfd", &ProcessHandle::open, true},
                       {"polling", &ProcessHandle::open_polling, false}};

TEST(ProcessHandle, waits_until_the_process_ends) {
  for (const auto& mode : kModes) {
    SCOPED_TRACE(mode.name);
    ChildProcess child;
    auto handle = mode.open(child.pid());
    ASSERT_TRUE(handle.has_value());
    EXPECT_EQ(handle->pid(), child.pid());
    EXPECT_EQ(handle->fd() >= 0, mode.has_fd);
    EXPECT_FALSE(handle->wait_for_exit(0ms));

    child.kill();  // left a zombie: that is ended too
    EXPECT_TRUE(handle->wait_for_exit(kPatience));
    EXPECT_TRUE(handle->wait_for_exit(0ms));
  }
}

TEST(ProcessHandle, wait_without_time_out_returns_once_the_process_ends) {
  for (const auto& mode : kModes) {
    SCOPED_TRACE(mode.name);
    ChildProcess child;
    auto handle = mode.open(child.pid());
    ASSERT_TRUE(handle.has_value());
    // Detached, so a wait that never returns fails the test instead of hanging it.
    auto shared = std::make_shared<ProcessHandle>(std::move(*handle));
    std::promise<void> done;
    auto waited = done.get_future();
    std::thread([shared, done = std::move(done)]() mutable {
      shared->wait_for_exit();
      done.set_value();
    }).detach();
    child.kill();
    ASSERT_EQ(waited.wait_for(kPatience), std::future_status::ready);
  }
}

TEST(ProcessHandle, a_process_that_ended_before_the_wait_has_ended_at_once) {
  for (const auto& mode : kModes) {
    SCOPED_TRACE(mode.name);
    ChildProcess zombie;
    zombie.kill();
    zombie.wait_until_zombie();
    auto handle = mode.open(zombie.pid());
    ASSERT_TRUE(handle.has_value());
    EXPECT_TRUE(handle->wait_for_exit(0ms));

    // Reaped after the handle was opened: still ended, not a stranger's pid.
    ChildProcess reaped_later;
    auto later = mode.open(reaped_later.pid());
    ASSERT_TRUE(later.has_value());
    reaped_later.kill();
    reaped_later.reap();
    EXPECT_TRUE(later->wait_for_exit(kPatience));
  }
}

TEST(ProcessHandle, there_is_no_handle_on_a_reaped_process_or_a_bad_pid) {
  ChildProcess reaped;
  reaped.kill();
  reaped.reap();
  for (const auto& mode : kModes) {
    SCOPED_TRACE(mode.name);
    EXPECT_FALSE(mode.open(reaped.pid()).has_value());
    EXPECT_FALSE(mode.open(0).has_value());
    EXPECT_FALSE(mode.open(-5).has_value());
  }
}

TEST(ProcessHandle, the_pidfd_moves_with_the_handle_and_closes_once) {
  ChildProcess child;
  auto handle = ProcessHandle::open(child.pid());
  ASSERT_TRUE(handle.has_value());
  int fd = handle->fd();
  ASSERT_TRUE(fd_is_open(fd));
  {
    ProcessHandle moved = std::move(*handle);
    EXPECT_EQ(moved.fd(), fd);
    EXPECT_EQ(handle->fd(), -1);
    handle.reset();  // the moved-from handle closes nothing
    EXPECT_TRUE(fd_is_open(fd));
  }
  EXPECT_FALSE(fd_is_open(fd));
}

}  // namespace
}  // namespace lumvale::platform
