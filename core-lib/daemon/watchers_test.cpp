#include "core-lib/daemon/watchers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>

#include "core-lib/daemon/app_tie.h"
#include "core-lib/daemon/port_file.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"
#include "platform/testing/child_process.h"
#include "platform/testing/console_signals.h"

namespace lumvale::daemon {
namespace {

using namespace std::chrono_literals;
using lumvale::testing::LogCapture;
using lumvale::testing::TempDir;
using platform::ProcessHandle;
using platform::testing::ChildProcess;

// Generous: only reached when the code under test is broken.
constexpr auto kPatience = 30s;
constexpr std::uint16_t kOurPort = 21437;

template <class Pred>
bool eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::shared_ptr<DaemonState> make_state() {
  auto bus = EventBus::create();
  return std::make_shared<DaemonState>(bus, bus_emitter(bus), "1");
}

// What the shutdown steps did, seen from the injected end of the process.
struct ExitProbe {
  std::atomic<int> lease_releases{0};
  std::atomic<bool> ended{false};
  std::atomic<int> status{-1};
  // Taken when the process "ends": the order of the steps shows here.
  std::atomic<bool> stop_was_requested{false};
  std::atomic<bool> port_file_existed{false};
  std::atomic<int> releases_before_end{0};

  ShutdownSteps steps(std::shared_ptr<DaemonState> state, std::filesystem::path port_file) {
    ShutdownSteps s;
    s.port_file = port_file;
    s.release_folder_keeper = [this] { lease_releases.fetch_add(1); };
    s.end_process = [this, state, port_file](int code) {
      stop_was_requested = state->stop_requested.load();
      port_file_existed = std::filesystem::exists(port_file);
      releases_before_end = lease_releases.load();
      status = code;
      ended = true;
    };
    return s;
  }
};

class AppWatcher : public ::testing::Test {
 protected:
  // A tie ended by the app leaves the console listener running for a later wait; each
  // test starts without one.
  void SetUp() override { release_console_listener(); }
  void TearDown() override { release_console_listener(); }

  TempDir dir_;
  std::filesystem::path port_file_ = dir_ / "daemon.port";
  std::shared_ptr<DaemonState> state_ = make_state();
  ExitProbe probe_;

  AppWatchOptions options() {
    AppWatchOptions o;
    o.steps = probe_.steps(state_, port_file_);
    o.final_pause = 1ms;
    return o;
  }
};

TEST_F(AppWatcher, the_app_ending_ends_the_daemon_and_a_newer_daemons_port_file_survives) {
  struct Case {
    const char* name;
    std::uint16_t file_port;
    bool file_kept;
  };
  for (const Case& c : {Case{"our port file", kOurPort, false}, Case{"a newer daemon's file", 21438, true}}) {
    SCOPED_TRACE(c.name);
    state_ = make_state();
    probe_.ended = false;
    probe_.lease_releases = 0;
    ASSERT_TRUE(write_port_file(port_file_, c.file_port).has_value());
    ChildProcess app;
    auto handle = ProcessHandle::open(app.pid());
    ASSERT_TRUE(handle.has_value());

    LogCapture logs;
    ::testing::internal::CaptureStderr();
    std::jthread watcher = spawn_app_watcher(std::move(handle), state_, kOurPort, options());
    app.kill();
    const bool ended = eventually([&] { return probe_.ended.load(); });
    watcher.join();
    const std::string printed = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended) << "the watcher never ended the process";

    EXPECT_EQ(probe_.status.load(), 0);
    EXPECT_TRUE(probe_.stop_was_requested.load());
    EXPECT_EQ(probe_.releases_before_end.load(), 1);
    EXPECT_EQ(probe_.port_file_existed.load(), c.file_kept);
    EXPECT_TRUE(logs.has(spdlog::level::warn,
                         fmt::format("[DAEMON_SHUTDOWN] pid={} signal=APP_GONE graceful=true", ::getpid())));
    EXPECT_NE(printed.find("\nShutting down (APP_GONE)...\n"), std::string::npos) << printed;
  }
}

TEST_F(AppWatcher, a_reap_that_hangs_or_throws_does_not_hold_the_exit) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  struct Case {
    const char* name;
    std::function<void()> reap;
  };
  const Case cases[] = {
      {"hangs", [released] { released.wait(); }},
      {"throws", [] { throw std::runtime_error("session gone"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    probe_.ended = false;
    ChildProcess app;
    auto handle = ProcessHandle::open(app.pid());
    ASSERT_TRUE(handle.has_value());
    AppWatchOptions o = options();
    o.reap_browser_verify_sessions = c.reap;
    o.reap_limit = 20ms;
    std::jthread watcher = spawn_app_watcher(std::move(handle), state_, kOurPort, o);
    app.kill();
    EXPECT_TRUE(eventually([&] { return probe_.ended.load(); }));
  }
  release->set_value();  // let the left-behind reap finish
}

TEST_F(AppWatcher, without_an_app_a_console_event_ends_the_daemon) {
  platform::testing::StandInHandlers stand_ins;
  LogCapture logs;
  std::jthread watcher = spawn_app_watcher(std::nullopt, state_, kOurPort, options());
  // Only signal once the watcher listens: before that the stand-in would take it.
  ASSERT_TRUE(eventually(
      [] { return platform::testing::current_handler(SIGINT) != &platform::testing::previous_handler; }));
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_TRUE(eventually([&] { return probe_.ended.load(); }));
  EXPECT_TRUE(logs.contains("signal=CTRL_C graceful=true"));
  EXPECT_EQ(platform::testing::g_previous_calls.load(), 0);
}

TEST_F(AppWatcher, a_stop_request_ends_the_wait_without_ending_the_daemon) {
  ChildProcess app;
  auto handle = ProcessHandle::open(app.pid());
  ASSERT_TRUE(handle.has_value());
  ASSERT_TRUE(write_port_file(port_file_, kOurPort).has_value());
  {
    std::jthread watcher = spawn_app_watcher(std::move(handle), state_, kOurPort, options());
    state_->stop_requested = true;  // the main loop ending first does not stop the watcher...
  }                                 // ...but the thread's own stop does, and then nothing is cleaned up
  EXPECT_FALSE(probe_.ended.load());
  EXPECT_EQ(probe_.lease_releases.load(), 0);
  EXPECT_TRUE(std::filesystem::exists(port_file_));
}

class IdleWatcher : public ::testing::Test {
 protected:
  TempDir dir_;
  std::filesystem::path port_file_ = dir_ / "daemon.port";
  std::shared_ptr<DaemonState> state_ = make_state();
  ExitProbe probe_;
  std::atomic<int> ticks_{0};
  std::atomic<bool> jobs_{false};

  // A tick that counts, through the jobs callback the watcher calls once per tick.
  IdleWatchOptions options(std::chrono::milliseconds tick) {
    IdleWatchOptions o;
    o.steps = probe_.steps(state_, port_file_);
    o.tick = tick;
    o.jobs_in_flight = [this] {
      ticks_.fetch_add(1);
      return jobs_.load();
    };
    return o;
  }
  bool ticked_past(int count) {
    const int target = ticks_.load() + count;
    return eventually([&] { return ticks_.load() >= target || probe_.ended.load(); });
  }
};

TEST_F(IdleWatcher, an_idle_daemon_reaps_itself_once_the_idle_ticks_reach_the_limit) {
  ASSERT_TRUE(write_port_file(port_file_, kOurPort).has_value());
  ::testing::internal::CaptureStderr();
  // N = 0 counts as one second: four ticks of 250 ms.
  std::jthread watcher = spawn_idle_watcher(state_, 0, kOurPort, options(250ms));
  const bool ended = eventually([&] { return probe_.ended.load(); });
  watcher.join();
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ticks_.load(), 4);
  EXPECT_EQ(probe_.status.load(), 0);
  EXPECT_TRUE(probe_.stop_was_requested.load());
  EXPECT_EQ(probe_.releases_before_end.load(), 1);
  EXPECT_FALSE(probe_.port_file_existed.load());
  EXPECT_NE(printed.find("Idle for 1s (no jobs, no SSE subscribers) — self-reaping (--idle-shutdown 0s)\n"),
            std::string::npos)
      << printed;
}

TEST_F(IdleWatcher, a_subscriber_a_job_or_a_transcription_keeps_the_daemon_alive) {
  struct Case {
    const char* name;
    std::function<std::function<void()>()> hold;  // starts the work; returns what ends it
  };
  const Case cases[] = {
      {"a /progress subscriber",
       [this] {
         auto sub = std::make_shared<Subscriber>(state_->events->subscribe());
         return std::function<void()>([sub] { sub->reset(); });
       }},
      {"a job in the GPU queue",
       [this] {
         jobs_ = true;
         return std::function<void()>([this] { jobs_ = false; });
       }},
      {"a transcription",
       [this] {
         *state_->transcription_active = true;
         return std::function<void()>([this] { *state_->transcription_active = false; });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_ = make_state();
    probe_.ended = false;
    auto end_work = c.hold();
    // The limit is 100 ticks of 10 ms; 150 busy ticks must not end the daemon.
    std::jthread watcher = spawn_idle_watcher(state_, 1, kOurPort, options(10ms));
    ASSERT_TRUE(ticked_past(150));
    EXPECT_FALSE(probe_.ended.load());
    end_work();
    EXPECT_TRUE(eventually([&] { return probe_.ended.load(); }));
  }
}

TEST_F(IdleWatcher, work_sets_the_idle_count_back_to_zero) {
  // The limit is 100 ticks of 10 ms. Busy on every 50th tick, the idle ticks in total
  // soon pass 100, but never 100 in a row.
  IdleWatchOptions o = options(10ms);
  o.jobs_in_flight = [this] { return ticks_.fetch_add(1) % 50 == 49; };
  std::jthread watcher = spawn_idle_watcher(state_, 1, kOurPort, o);
  ASSERT_TRUE(ticked_past(300));
  EXPECT_FALSE(probe_.ended.load());
}

TEST_F(IdleWatcher, a_stop_request_of_the_daemon_ends_the_watcher_without_ending_the_process) {
  ASSERT_TRUE(write_port_file(port_file_, kOurPort).has_value());
  Subscriber listening = state_->events->subscribe();  // not idle: only the stop can end it
  auto watcher =
      std::async(std::launch::async, [&] { watch_idle_shutdown(state_, 1, kOurPort, options(5ms)); });
  ASSERT_TRUE(ticked_past(3));
  state_->stop_requested = true;
  ASSERT_EQ(watcher.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(probe_.ended.load());
  EXPECT_EQ(probe_.lease_releases.load(), 0);
  EXPECT_TRUE(std::filesystem::exists(port_file_));
}

}  // namespace
}  // namespace lumvale::daemon
