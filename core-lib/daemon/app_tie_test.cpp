#include "core-lib/daemon/app_tie.h"

#include <gtest/gtest.h>

#include "platform/testing/console_signals.h"
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "platform/testing/child_process.h"

namespace lumvale::daemon {
namespace {

using namespace std::chrono_literals;
using platform::ConsoleEvent;
using platform::ConsoleEventListener;
using platform::process_is_running;
using platform::ProcessHandle;
using platform::testing::ChildProcess;
using platform::testing::current_handler;
using platform::testing::g_previous_calls;
using platform::testing::kConsoleSignals;
using platform::testing::previous_handler;

// Generous: only reached when the code under test is broken.
constexpr auto kPatience = 30s;

template <class Pred>
bool eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The tie running on its own thread, as the daemon runs it. Leaving scope asks it to
// stop, so a failed test never leaves a thread waiting forever.
class RunningTie {
 public:
  explicit RunningTie(ProcessHandle app)
      : result_(std::async(std::launch::async, [app = std::move(app), token = stop_.get_token()]() mutable {
          return await_console_close(std::move(app), token);
        })) {}
  ~RunningTie() { stop_.request_stop(); }

  bool still_waiting() { return result_.wait_for(100ms) == std::future_status::timeout; }
  // The tie's answer, or an "unfinished" marker when it never came.
  std::optional<std::optional<TieEnd>> result() {
    if (result_.wait_for(kPatience) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }
  void request_stop() { stop_.request_stop(); }

 private:
  std::stop_source stop_;
  std::future<std::optional<TieEnd>> result_;
};

// The end of a tie on `app` that is expected to come at once; "unfinished" when not.
std::optional<TieEnd> tie_end_now(ProcessHandle app, bool* finished) {
  RunningTie tie(std::move(app));
  auto result = tie.result();
  *finished = result.has_value();
  return result.value_or(std::nullopt);
}

// Each test starts with a harmless handler of its own for the console signals (so a
// signal that slips past the tie never ends the test program) and ends with the
// tie's listener released and the original handlers back.
class AppTie : public ::testing::Test {
 protected:
  void TearDown() override { release_console_listener(); }

  static bool listener_installed() {
    return eventually([] {
      for (int s : kConsoleSignals)
        if (current_handler(s) == &previous_handler) return false;
      return true;
    });
  }

  platform::testing::StandInHandlers handlers_;
};

TEST(TieEndName, names_each_end) {
  EXPECT_EQ(tie_end_name(AppGone{}), "APP_GONE");
  EXPECT_EQ(tie_end_name(ConsoleEvent::ctrl_c), "CTRL_C");
  EXPECT_EQ(tie_end_name(ConsoleEvent::ctrl_logoff), "CTRL_LOGOFF");
}

TEST_F(AppTie, ends_when_the_app_ends) {
  for (auto open : {&ProcessHandle::open, &ProcessHandle::open_polling}) {
    ChildProcess app;
    auto handle = open(app.pid());
    ASSERT_TRUE(handle.has_value());
    RunningTie tie(std::move(*handle));
    EXPECT_TRUE(tie.still_waiting());
    app.kill();
    auto result = tie.result();
    ASSERT_TRUE(result.has_value()) << "the tie did not end";
    ASSERT_TRUE(result->has_value());
    EXPECT_TRUE(std::holds_alternative<AppGone>(**result));
  }
}

TEST_F(AppTie, an_app_that_ended_before_the_wait_ends_it_at_once) {
  ChildProcess app;
  auto handle = ProcessHandle::open(app.pid());
  ASSERT_TRUE(handle.has_value());
  app.kill();
  app.reap();
  bool finished = false;
  auto result = tie_end_now(std::move(*handle), &finished);
  ASSERT_TRUE(finished) << "the tie did not end";
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(tie_end_name(*result), "APP_GONE");
}

TEST_F(AppTie, a_console_signal_ends_it_and_puts_the_old_handlers_back) {
  struct Case {
    int signal_number;
    ConsoleEvent event;
    std::string_view name;
  };
  const Case cases[] = {
      {SIGINT, ConsoleEvent::ctrl_c, "CTRL_C"},
      {SIGHUP, ConsoleEvent::ctrl_close, "CTRL_CLOSE"},
      {SIGTERM, ConsoleEvent::ctrl_shutdown, "CTRL_SHUTDOWN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::strsignal(c.signal_number));
    ChildProcess app;
    auto handle = ProcessHandle::open(app.pid());
    ASSERT_TRUE(handle.has_value());
    RunningTie tie(std::move(*handle));
    ASSERT_TRUE(listener_installed());

    ASSERT_EQ(::kill(::getpid(), c.signal_number), 0);
    auto result = tie.result();
    ASSERT_TRUE(result.has_value()) << "the tie did not end";
    ASSERT_TRUE(result->has_value());
    ASSERT_TRUE(std::holds_alternative<ConsoleEvent>(**result));
    EXPECT_EQ(std::get<ConsoleEvent>(**result), c.event);
    EXPECT_EQ(tie_end_name(**result), c.name);

    for (int s : kConsoleSignals) EXPECT_EQ(current_handler(s), &previous_handler) << ::strsignal(s);
    EXPECT_EQ(g_previous_calls.load(), 0) << "the signal reached the old handler too";
    EXPECT_TRUE(process_is_running(app.pid())) << "the app is left alone";
  }
}

TEST_F(AppTie, neither_side_has_priority_when_both_are_ready) {
  ChildProcess app;
  app.kill();
  app.wait_until_zombie();  // ended, so every handle on it is ready at once
  int app_gone = 0, console = 0;
  for (int i = 0; i < 64; ++i) {
    release_console_listener();
    // A first wait starts the listener and, with no event pending, ends by the app.
    auto handle = ProcessHandle::open(app.pid());
    ASSERT_TRUE(handle.has_value());
    bool finished = false;
    auto first = tie_end_now(std::move(*handle), &finished);
    ASSERT_TRUE(finished && first.has_value());
    ASSERT_EQ(tie_end_name(*first), "APP_GONE");

    ASSERT_EQ(::raise(SIGINT), 0);  // queued before the next wait begins
    handle = ProcessHandle::open(app.pid());
    ASSERT_TRUE(handle.has_value());
    auto both_ready = tie_end_now(std::move(*handle), &finished);
    ASSERT_TRUE(finished && both_ready.has_value());
    (std::holds_alternative<AppGone>(*both_ready) ? app_gone : console)++;
  }
  // Each side wins half the time; all 64 going one way has odds of 2^-63.
  EXPECT_GT(app_gone, 0);
  EXPECT_GT(console, 0);
  EXPECT_EQ(g_previous_calls.load(), 0);
}

TEST_F(AppTie, without_console_events_only_the_app_ends_it) {
  // Someone else holds the console events, so the tie can't listen for them.
  auto held = ConsoleEventListener::start();
  ASSERT_TRUE(held.has_value()) << held.error().display();

  ChildProcess app;
  auto handle = ProcessHandle::open(app.pid());
  ASSERT_TRUE(handle.has_value());
  RunningTie tie(std::move(*handle));
  EXPECT_TRUE(tie.still_waiting());
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  EXPECT_EQ(held->wait(kPatience), ConsoleEvent::ctrl_c);
  EXPECT_TRUE(tie.still_waiting());

  app.kill();
  auto result = tie.result();
  ASSERT_TRUE(result.has_value()) << "the tie did not end";
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(tie_end_name(**result), "APP_GONE");
}

TEST_F(AppTie, a_stop_request_ends_the_wait_with_nothing) {
  ChildProcess app;
  auto handle = ProcessHandle::open(app.pid());
  ASSERT_TRUE(handle.has_value());
  RunningTie tie(std::move(*handle));
  EXPECT_TRUE(tie.still_waiting());
  tie.request_stop();
  auto result = tie.result();
  ASSERT_TRUE(result.has_value()) << "the tie did not end";
  EXPECT_FALSE(result->has_value());
  EXPECT_TRUE(process_is_running(app.pid()));
}

}  // namespace
}  // namespace lumvale::daemon
