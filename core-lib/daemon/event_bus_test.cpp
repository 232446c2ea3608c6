#include "core-lib/daemon/event_bus.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <thread>

namespace lumvale::daemon {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Generous: only reached when the code under test is broken.
constexpr auto kPatience = 30s;

// The event of a message, failing the test when it is a missed-events notice or absent.
DaemonEvent event_of(const std::optional<BusMessage>& message) {
  if (!message) {
    ADD_FAILURE() << "no message";
    return {};
  }
  if (const auto* event = std::get_if<DaemonEvent>(&*message)) return *event;
  ADD_FAILURE() << "a missed-events notice where an event was expected";
  return {};
}

TEST(EventBus, each_subscriber_gets_every_later_event_in_order_and_nothing_earlier) {
  auto bus = EventBus::create();
  Subscriber early = bus->subscribe();
  bus->send("first", json{{"n", 1}});
  Subscriber late = bus->subscribe();
  bus->send("second", json{{"n", 2}});
  bus->send("third", json{{"n", 3}});

  for (auto [subscriber, expected] : {std::pair{&early, std::vector<std::string>{"first", "second", "third"}},
                                      std::pair{&late, std::vector<std::string>{"second", "third"}}}) {
    std::vector<std::string> got;
    while (auto message = subscriber->try_next()) got.push_back(event_of(message).event);
    EXPECT_EQ(got, expected);
  }
  // Reading one subscriber leaves the other's events alone; the payload is the one sent.
  Subscriber third = bus->subscribe();
  bus->send("fourth", json{{"n", 4}});
  EXPECT_EQ(event_of(early.try_next()).payload_json(), (json{{"n", 4}}));
  EXPECT_EQ(event_of(third.try_next()).payload_json(), (json{{"n", 4}}));
  EXPECT_EQ(event_of(late.try_next()).event, "fourth");
}

TEST(EventBus, a_subscriber_more_than_a_ring_behind_learns_how_many_it_missed_then_reads_the_rest) {
  auto bus = EventBus::create();
  ASSERT_EQ(bus->capacity(), 1024u);
  Subscriber slow = bus->subscribe();
  Subscriber exact = bus->subscribe();
  // `exact` is exactly a ring behind after 1024 sends: it lost nothing.
  for (int i = 0; i < 1024; ++i) bus->send("tick", json{{"i", i}});
  std::vector<int> exact_got;
  while (auto message = exact.try_next())
    exact_got.push_back(event_of(message).payload_json()["i"].get<int>());
  ASSERT_EQ(exact_got.size(), 1024u);
  EXPECT_EQ(exact_got.front(), 0);

  for (int i = 1024; i < 1030; ++i) bus->send("tick", json{{"i", i}});
  auto first = slow.try_next();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(std::holds_alternative<MissedEvents>(*first));
  EXPECT_EQ(std::get<MissedEvents>(*first).count, 6u);
  std::vector<int> got;
  while (auto message = slow.try_next()) got.push_back(event_of(message).payload_json()["i"].get<int>());
  ASSERT_EQ(got.size(), 1024u);
  EXPECT_EQ(got.front(), 6);
  EXPECT_EQ(got.back(), 1029);
  for (std::size_t k = 1; k < got.size(); ++k) ASSERT_EQ(got[k], got[k - 1] + 1);
}

TEST(EventBus, the_count_follows_subscribers_and_events_sent_to_nobody_are_lost) {
  auto bus = EventBus::create(4);
  EXPECT_EQ(bus->subscriber_count(), 0u);
  bus->send("nobody-listens", json::object());
  {
    Subscriber a = bus->subscribe();
    Subscriber b = bus->subscribe();
    EXPECT_EQ(bus->subscriber_count(), 2u);
    EXPECT_FALSE(a.try_next().has_value());  // the event sent before it is gone
    Subscriber moved = std::move(b);
    EXPECT_EQ(bus->subscriber_count(), 2u);
    moved.reset();
    EXPECT_EQ(bus->subscriber_count(), 1u);
  }
  EXPECT_EQ(bus->subscriber_count(), 0u);

  Subscriber c = bus->subscribe();
  EXPECT_FALSE(c.try_next().has_value());
  bus->send("now", json::object());
  EXPECT_EQ(event_of(c.try_next()).event, "now");
}

TEST(EventBus, next_waits_for_a_send_and_a_stop_request_ends_the_wait) {
  auto bus = EventBus::create();
  Subscriber waiting = bus->subscribe();
  auto reader = std::async(std::launch::async, [&] { return waiting.next(kPatience); });
  std::this_thread::sleep_for(20ms);  // let it start waiting (the test holds either way)
  bus->send("wake", json::object());
  ASSERT_EQ(reader.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(event_of(reader.get()).event, "wake");

  // Time-out with nothing sent.
  EXPECT_FALSE(waiting.next(1ms).has_value());

  std::stop_source stop;
  auto stopped = std::async(std::launch::async, [&] { return waiting.next(kPatience, stop.get_token()); });
  stop.request_stop();
  ASSERT_EQ(stopped.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(stopped.get().has_value());
}

TEST(EventBus, send_watchers_hear_of_every_stored_event_until_removed) {
  auto bus = EventBus::create();
  int heard = 0;
  const std::uint64_t watcher = bus->add_send_watcher([&] { ++heard; });
  bus->send("nobody-listens", json::object());  // dropped: nobody is subscribed
  EXPECT_EQ(heard, 0);

  Subscriber sub = bus->subscribe();
  bus->send("a", json::object());
  bus->send("b", json::object());
  EXPECT_EQ(heard, 2);
  // The watcher may read the bus from within the call: the lock is released by then.
  const std::uint64_t reader = bus->add_send_watcher([&] { EXPECT_TRUE(sub.try_next().has_value()); });
  bus->send("c", json::object());
  bus->remove_send_watcher(reader);
  bus->remove_send_watcher(watcher);
  bus->send("d", json::object());
  EXPECT_EQ(heard, 3);
}

TEST(DaemonEvent, serialises_event_then_payload_with_object_members_sorted) {
  struct Case {
    const char* name;
    json payload;
    const char* expected;
  };
  const Case cases[] = {
      {"incremental-update", json{{"zeta", 1}, {"alpha", json{{"b", true}, {"a", nullptr}}}},
       R"({"event":"incremental-update","payload":{"alpha":{"a":null,"b":true},"zeta":1}})"},
      {"list", json::array({3, "x"}), R"({"event":"list","payload":[3,"x"]})"},
      {"quote\"d", json("caf\u00e9"), R"({"event":"quote\"d","payload":"café"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(daemon_event_json(make_daemon_event(c.name, c.payload)), c.expected);
  }
  // Bytes that are not UTF-8 are replaced, not thrown on.
  EXPECT_NO_THROW((void)daemon_event_json(make_daemon_event("bad", json("\xff"))));
}

TEST(EventEmitter, sends_on_its_bus_and_reports_rebuild_progress) {
  auto bus = EventBus::create();
  Subscriber sub = bus->subscribe();
  auto emitter = bus_emitter(bus);
  emitter->emit("vlm-circuit-reset", json::object());
  report_rebuild_progress(emitter)(42, "Parsing notes");
  EXPECT_EQ(event_of(sub.try_next()).event, "vlm-circuit-reset");
  auto progress = event_of(sub.try_next());
  EXPECT_EQ(progress.event, "index-rebuild-progress");
  EXPECT_EQ(
      daemon_event_json(progress),
      R"({"event":"index-rebuild-progress","payload":{"message":"Parsing notes","progress_percent":42}})");
  report_index_progress(emitter)(7, "Scanning directories...");
  EXPECT_EQ(daemon_event_json(event_of(sub.try_next())),
            R"({"event":"index-progress","payload":{"message":"Scanning directories...","progress":7}})");
}

TEST(EventHub, the_first_install_wins_and_without_a_hub_events_are_dropped) {
  detail::reset_event_hub_for_testing();
  emit_event("dropped", json::object());  // no hub: nothing happens

  auto first = EventBus::create();
  auto second = EventBus::create();
  Subscriber on_first = first->subscribe();
  Subscriber on_second = second->subscribe();
  EXPECT_TRUE(install_event_hub(first));
  EXPECT_FALSE(install_event_hub(second));
  emit_event("media-detected", json{{"path", "a.jpg"}});
  EXPECT_EQ(event_of(on_first.try_next()).event, "media-detected");
  EXPECT_FALSE(on_second.try_next().has_value());
  detail::reset_event_hub_for_testing();
}

}  // namespace
}  // namespace lumvale::daemon
