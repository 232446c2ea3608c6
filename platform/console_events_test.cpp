#include "platform/console_events.h"

#include <gtest/gtest.h>

#include "platform/testing/console_signals.h"
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace lumvale::platform {
namespace {

using namespace std::chrono_literals;
using testing::current_handler;
using testing::g_previous_calls;
using testing::kConsoleSignals;
using testing::previous_handler;

// Generous: only reached when the code under test is broken.
constexpr auto kPatience = 30s;

// Every test starts with a harmless handler of its own in place, so a signal that
// slips past the listener never ends the test program, and the originals come back
// afterwards.
class ConsoleEvents : public ::testing::Test {
 protected:

  testing::StandInHandlers handlers_;
};

TEST(ConsoleEventNames, are_the_event_texts) {
  EXPECT_EQ(console_event_name(ConsoleEvent::ctrl_c), "CTRL_C");
  EXPECT_EQ(console_event_name(ConsoleEvent::ctrl_close), "CTRL_CLOSE");
  EXPECT_EQ(console_event_name(ConsoleEvent::ctrl_shutdown), "CTRL_SHUTDOWN");
  EXPECT_EQ(console_event_name(ConsoleEvent::ctrl_logoff), "CTRL_LOGOFF");
  EXPECT_EQ(console_event_from_signal(SIGUSR1), std::nullopt);
}

TEST_F(ConsoleEvents, each_signal_arrives_as_its_event_and_the_old_handler_returns) {
  struct Case {
    int signal_number;
    ConsoleEvent event;
  };
  const Case cases[] = {
      {SIGINT, ConsoleEvent::ctrl_c},
      {SIGHUP, ConsoleEvent::ctrl_close},
      {SIGTERM, ConsoleEvent::ctrl_shutdown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::strsignal(c.signal_number));
    {
      auto listener = ConsoleEventListener::start();
      ASSERT_TRUE(listener.has_value()) << listener.error().display();
      EXPECT_GE(listener->fd(), 0);
      ASSERT_EQ(::kill(::getpid(), c.signal_number), 0);
      EXPECT_EQ(listener->wait(kPatience), c.event);
      EXPECT_EQ(listener->take(), std::nullopt);
    }
    EXPECT_EQ(g_previous_calls.load(), 0);
    for (int s : kConsoleSignals) EXPECT_EQ(current_handler(s), &previous_handler);

    // With no listener the signal gets its old disposition.
    ASSERT_EQ(::raise(c.signal_number), 0);
    EXPECT_EQ(g_previous_calls.exchange(0), 1);
  }
}

TEST_F(ConsoleEvents, pending_events_are_taken_in_order) {
  auto listener = ConsoleEventListener::start();
  ASSERT_TRUE(listener.has_value()) << listener.error().display();
  EXPECT_EQ(listener->take(), std::nullopt);
  EXPECT_EQ(listener->wait(0ms), std::nullopt);

  // raise() runs the handler before it returns, so both are queued by now.
  ASSERT_EQ(::raise(SIGHUP), 0);
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_EQ(listener->take(), ConsoleEvent::ctrl_close);
  EXPECT_EQ(listener->take(), ConsoleEvent::ctrl_shutdown);
  EXPECT_EQ(listener->take(), std::nullopt);
}

TEST_F(ConsoleEvents, only_one_listener_is_active_at_a_time) {
  auto first = ConsoleEventListener::start();
  ASSERT_TRUE(first.has_value()) << first.error().display();
  auto second = ConsoleEventListener::start();
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().display().find("already active"), std::string::npos);
  // The failed start left the first one's handlers alone.
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_EQ(first->take(), ConsoleEvent::ctrl_c);

  first->stop();
  first->stop();  // twice is harmless
  EXPECT_EQ(first->fd(), -1);
  auto third = ConsoleEventListener::start();
  ASSERT_TRUE(third.has_value()) << third.error().display();
}

TEST_F(ConsoleEvents, a_moved_listener_keeps_listening_and_restores_once) {
  auto started = ConsoleEventListener::start();
  ASSERT_TRUE(started.has_value()) << started.error().display();
  {
    ConsoleEventListener moved = std::move(*started);
    started->stop();  // the moved-from listener restores nothing
    EXPECT_NE(current_handler(SIGINT), &previous_handler);
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_EQ(moved.take(), ConsoleEvent::ctrl_c);
  }
  EXPECT_EQ(current_handler(SIGINT), &previous_handler);
  EXPECT_EQ(g_previous_calls.load(), 0);
}

}  // namespace
}  // namespace lumvale::platform
