#include "core-lib/daemon/upkeep_routes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core-lib/daemon/daemon_state.h"
#include "core-lib/daemon/event_bus.h"
#include "core-lib/daemon/http_server.h"
#include "core-lib/daemon/testing/raw_http_client.h"
#include "core-lib/services/config_service.h"
#include "core-lib/services/registry_index.h"
#include "core-lib/services/testing/registry_test.h"

namespace lumvale::daemon {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct Response {
  int status = 0;
  std::string body;
  json value() const { return json::parse(body, nullptr, false); }
};

using testing::wait_for;

class UpkeepRoutesTest : public services::RegistryTest {
 protected:
  void SetUp() override {
    services::RegistryTest::SetUp();
    auto bus = EventBus::create();
    state_ = std::make_shared<DaemonState>(bus, bus_emitter(bus), "token");
    subscriber_.emplace(bus->subscribe());

    std::vector<RouteRow> rows;
    rows.push_back({Method::POST, "/process/start", process_start_route});
    rows.push_back({Method::POST, "/process/stop", process_stop_route});
    rows.push_back({Method::POST, "/index/rebuild", index_rebuild_route});
    rows.push_back({Method::POST, "/generate-entities", generate_entities_route});
    rows.push_back({Method::GET, "/retry-counts", retry_counts_route});
    rows.push_back({Method::POST, "/vlm/resume", vlm_resume_route});
    // Stand-in clean-ups: one waits for the test to let it go, one breaks.
    rows.push_back({Method::POST, "/migrations/cloud-id/dedup", [this](RequestContext& ctx) {
                      return start_migration_upkeep(ctx, kCloudIdDedup, [this](EventEmitter& emitter) {
                        ++runs_;
                        wait_for([this] { return release_.load(); });
                        emitter.emit("cloud-id-dedup-progress", json{{"done", true}, {"message", "Done"}});
                      });
                    }});
    rows.push_back({Method::POST, "/migrations/voice-memo/dedup", [](RequestContext& ctx) {
                      return start_migration_upkeep(
                          ctx, kVoiceMemoDedup, [](EventEmitter&) { throw std::runtime_error("disk gone"); });
                    }});
    Router router(std::move(rows), &in_flight_);
    router.attach_state(state_);
    auto started = start_http_server(std::move(router), 0);
    ASSERT_TRUE(started) << started.error().display();
    server_ = std::move(*started);
  }

  void TearDown() override {
    server_.reset();
    services::RegistryTest::TearDown();
  }

  Response send(std::string_view method, std::string_view path, std::string_view json_body = {}) {
    const std::uint16_t port = server_->port();
    testing::Conn c(port, 20s);
    EXPECT_TRUE(c.ok());
    std::string request = std::string(method) + " " + std::string(path) +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n";
    if (!json_body.empty())
      request +=
          "Content-Type: application/json\r\nContent-Length: " + std::to_string(json_body.size()) + "\r\n";
    request += "\r\n";
    request += json_body;
    c.send(request);
    const std::string raw = c.read_all();
    c.close();
    return Response{testing::status_of(raw), testing::body_of(raw)};
  }

  // Events raised so far, without waiting.
  std::vector<DaemonEvent> drain() {
    std::vector<DaemonEvent> out;
    while (auto message = subscriber_->try_next())
      if (auto* event = std::get_if<DaemonEvent>(&*message)) out.push_back(*event);
    return out;
  }

  // Every event up to and including the first named one of `ends`.
  std::vector<DaemonEvent> events_until(std::vector<std::string> ends) {
    std::vector<DaemonEvent> out;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto message = subscriber_->next(100ms);
      if (!message) continue;
      auto* event = std::get_if<DaemonEvent>(&*message);
      if (!event) continue;
      out.push_back(*event);
      if (std::ranges::find(ends, event->event) != ends.end()) return out;
    }
    ADD_FAILURE() << "no end event arrived";
    return out;
  }

  static std::vector<std::string> names(const std::vector<DaemonEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.event);
    return out;
  }

  void note(const std::string& rel, const std::string& fields) {
    dir_.write("vault/Registry/" + rel, "---\n" + fields + "---\n");
  }

  void sql(const std::string& text) {
    auto connection = index_->lock();
    auto done = connection->exec(text);
    ASSERT_TRUE(done) << done.error().display();
  }

  std::int64_t count(std::string_view query) {
    auto connection = index_->lock();
    auto statement = connection->prepare(query);
    EXPECT_TRUE(statement) << statement.error().display();
    EXPECT_TRUE(statement->step());
    return statement->column_int64(0);
  }

  InFlightRequests in_flight_;
  std::shared_ptr<DaemonState> state_;
  std::optional<Subscriber> subscriber_;
  std::unique_ptr<ApiServer> server_;
  std::atomic<int> runs_{0};
  std::atomic<bool> release_{false};
};

TEST_F(UpkeepRoutesTest, workers_switches_change_the_flag_and_announce_only_a_change) {
  struct Case {
    std::string path;
    std::string reply;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"/process/stop", R"({"error":"Workers not running","ok":false})", {}},
      {"/process/start", R"({"message":"Workers starting","ok":true})", {"daemon-workers-starting"}},
      {"/process/start", R"({"error":"Workers already running","ok":false})", {}},
      {"/process/stop", R"({"message":"Workers stopping","ok":true})", {"daemon-workers-stopping"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A body is ignored.
    auto reply = send("POST", c.path, R"({"force":true})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.reply);
    auto events = drain();
    EXPECT_EQ(names(events), c.events);
    for (const auto& e : events) EXPECT_EQ(e.payload_json(), json::object());
  }
  EXPECT_FALSE(state_->workers_running.load());
}

TEST_F(UpkeepRoutesTest, rebuild_without_an_open_index_reports_it_only_as_an_event) {
  auto reply = send("POST", "/index/rebuild");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"message":"Index rebuild started","ok":true})");
  auto events = events_until({"index-rebuild-error", "index-rebuild-complete"});
  EXPECT_EQ(names(events), (std::vector<std::string>{"index-rebuild-started", "index-rebuild-error"}));
  EXPECT_EQ(events.back().payload_json(), (json{{"error", "Index not initialized"}}));
}

TEST_F(UpkeepRoutesTest, rebuild_builds_the_index_from_the_vault_and_requeues_stale_work) {
  note("ann/voice/a.md", "status: processing\naudio_status: processing\n");
  note("ann/photos/b.md", "status: done\ncaption: a kite\n");
  sql("INSERT INTO registry_items (file_path, item_type) VALUES ('/gone/old.md', 'photo')");
  state_->registry.set(index_);

  EXPECT_EQ(send("POST", "/index/rebuild").status, 200);
  auto events = events_until({"index-rebuild-error", "index-rebuild-complete"});
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0].event, "index-rebuild-started");
  EXPECT_EQ(events[1].event, "index-rebuild-progress");
  EXPECT_EQ(events[1].payload_json(),
            (json{{"message", "Waiting for index lock…"}, {"progress_percent", 0}}));
  EXPECT_EQ(events.back().event, "index-rebuild-complete");
  EXPECT_EQ(events.back().payload_json(), (json{{"total_items", 2}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM registry_items WHERE file_path = '/gone/old.md'"), 0);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM registry_items WHERE status = 'processing' OR audio_status = 'processing'"),
      0);
  EXPECT_FALSE(index_->full_build_running().load());
}

TEST_F(UpkeepRoutesTest, rebuild_while_another_full_build_runs_only_counts) {
  sql("INSERT INTO registry_items (file_path, item_type) VALUES ('/r/a.md', 'photo'), ('/r/b.md', 'photo'), "
      "('/r/c.md', 'video')");
  note("ann/photos/only-on-disk.md", "status: done\n");
  state_->registry.set(index_);
  index_->full_build_running().store(true);  // as if the setup gate were building

  EXPECT_EQ(send("POST", "/index/rebuild").status, 200);
  auto events = events_until({"index-rebuild-error", "index-rebuild-complete"});
  EXPECT_EQ(events.back().payload_json(), (json{{"total_items", 3}}));
  // Nothing was built, and the other build's mark is left to it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM registry_items"), 3);
  EXPECT_TRUE(index_->full_build_running().load());
  index_->full_build_running().store(false);
}

TEST_F(UpkeepRoutesTest, entity_generation_reports_what_stops_it_or_five_zero_counts) {
  auto config = services::load_app_config();
  ASSERT_TRUE(config) << config.error().display();
  struct Case {
    std::string name;
    bool identity;
    bool index;
    json last;
  };
  const json zeros = {{"events_created", 0},
                      {"groups_created", 0},
                      {"people_created", 0},
                      {"people_updated", 0},
                      {"places_created", 0}};
  const std::vector<Case> cases = {
      {"no identity", false, true, json{{"error", "No active identity"}}},
      {"no index", true, false, json{{"error", "Index not initialized"}}},
      {"everything in place", true, true, zeros},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto changed = *config;
    if (c.identity) {
      config::Identity me;
      me.id = "me";
      me.display_name = "Me";
      changed.identities.push_back(me);
      changed.active_identity_id = "me";
    }
    ASSERT_TRUE(services::save_app_config(changed));
    state_->registry.set(c.index ? index_ : nullptr);

    auto reply = send("POST", "/generate-entities");
    EXPECT_EQ(reply.body, R"({"message":"Entity generation started","ok":true})");
    auto events = events_until({"entity-generation-error", "entity-generation-complete"});
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, "entity-generation-started");
    EXPECT_EQ(events[1].payload_json(), c.last);
  }
}

TEST_F(UpkeepRoutesTest, retry_counts_read_failed_items_of_each_kind) {
  auto reply = send("GET", "/retry-counts");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"error":"Registry index unavailable","ok":false})");

  state_->registry.set(index_);
  EXPECT_EQ(send("GET", "/retry-counts").body, R"({"audio":0,"ok":true,"visual":0})");

  // The video failed on both sides and counts in both numbers.
  sql("INSERT INTO registry_items (file_path, item_type, audio_status, visual_status) VALUES "
      "('/r/memo.md', 'voice_memo', 'failed', NULL), ('/r/video.md', 'video', 'failed', 'failed'), "
      "('/r/photo.md', 'photo', NULL, 'failed'), ('/r/photo2.md', 'photo', NULL, 'failed'), "
      "('/r/ok.md', 'voice_memo', 'done', NULL)");
  EXPECT_EQ(send("GET", "/retry-counts").body, R"({"audio":2,"ok":true,"visual":3})");

  // A failing count replies with its own message.
  sql("DROP TABLE registry_items");
  auto broken = send("GET", "/retry-counts").value();
  EXPECT_EQ(broken["ok"], false);
  EXPECT_TRUE(broken["error"].is_string() && !broken["error"].get<std::string>().empty()) << broken.dump();
}

TEST_F(UpkeepRoutesTest, vlm_resume_closes_the_breaker_and_announces_only_a_reset) {
  EXPECT_EQ(send("POST", "/vlm/resume").body, R"({"ok":true,"was_open":false})");
  EXPECT_TRUE(drain().empty());

  state_->vlm_circuit_reason.set("five fatal caption errors");
  state_->vlm_circuit_open.store(true);
  EXPECT_EQ(send("POST", "/vlm/resume").body, R"({"ok":true,"was_open":true})");
  EXPECT_FALSE(state_->vlm_circuit_open.load());
  EXPECT_EQ(state_->vlm_circuit_reason.get(), std::nullopt);
  auto events = drain();
  ASSERT_EQ(names(events), (std::vector<std::string>{"vlm-circuit-reset"}));
  EXPECT_EQ(events[0].payload_json(), json::object());
}

TEST_F(UpkeepRoutesTest, a_clean_up_runs_once_at_a_time_and_a_second_request_is_refused) {
  auto first = send("POST", "/migrations/cloud-id/dedup");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"message":"Cloud ID dedup started","ok":true})");
  ASSERT_TRUE(wait_for([this] { return runs_.load() == 1; }));

  auto second = send("POST", "/migrations/cloud-id/dedup", R"({})");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, R"({"error":"Cloud ID dedup already running","ok":false})");
  EXPECT_TRUE(migration_upkeep_running(kCloudIdDedup.id));

  release_ = true;
  auto events = events_until({"cloud-id-dedup-progress"});
  EXPECT_EQ(events.back().payload_json()["done"], true);
  ASSERT_TRUE(wait_for([] { return !migration_upkeep_running(kCloudIdDedup.id); }));
  EXPECT_EQ(runs_.load(), 1);

  // Once the run has ended, the next request starts a new one.
  EXPECT_EQ(send("POST", "/migrations/cloud-id/dedup").status, 200);
  ASSERT_TRUE(wait_for([this] { return runs_.load() == 2; }));
  events_until({"cloud-id-dedup-progress"});
  ASSERT_TRUE(wait_for([] { return !migration_upkeep_running(kCloudIdDedup.id); }));
}

TEST_F(UpkeepRoutesTest, a_clean_up_that_breaks_ends_its_run_with_a_done_event) {
  EXPECT_EQ(send("POST", "/migrations/voice-memo/dedup").body,
            R"({"message":"Voice memo dedup started","ok":true})");
  auto events = events_until({"voice-memo-dedup-progress"});
  EXPECT_EQ(events.back().payload_json(), (json{{"done", true}, {"message", "disk gone"}}));
  ASSERT_TRUE(wait_for([] { return !migration_upkeep_running(kVoiceMemoDedup.id); }));
  EXPECT_EQ(send("POST", "/migrations/voice-memo/dedup").status, 200);
  events_until({"voice-memo-dedup-progress"});
  ASSERT_TRUE(wait_for([] { return !migration_upkeep_running(kVoiceMemoDedup.id); }));
}

}  // namespace
}  // namespace lumvale::daemon
