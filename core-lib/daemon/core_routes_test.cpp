#include "core-lib/daemon/core_routes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "core-lib/daemon/daemon_state.h"
#include "core-lib/daemon/event_bus.h"
#include "core-lib/daemon/http_server.h"
#include "core-lib/daemon/testing/raw_http_client.h"
#include "core-lib/services/config_service.h"
#include "core/edition.h"
#include "core/testing/temp_dir.h"
#include "platform/testing/scoped_env.h"

namespace lumvale::daemon {
namespace {

using namespace std::chrono_literals;

using testing::Conn;
using testing::wait_for;

class CoreRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A vault of our own, so the configuration the routes load is this test's.
    env_.set("LV_CONFIG_DIR", dir_.mkdir(std::string("vault/") + std::string(edition_folder(kBuildEdition))).string());
    services::clear_config_cache();

    auto bus = EventBus::create();
    state_ = std::make_shared<DaemonState>(bus, bus_emitter(bus), "token");
    std::vector<RouteRow> rows;
    rows.push_back({Method::GET, "/status", status_route});
    rows.push_back({Method::GET, "/health", health_route});
    rows.push_back({Method::GET, "/progress", make_progress_route(50ms)});
    Router router(std::move(rows));
    router.attach_state(state_);
    auto started = start_http_server(std::move(router), 0);
    ASSERT_TRUE(started.has_value()) << started.error().display();
    server_ = std::move(*started);
  }
  void TearDown() override {
    server_.reset();
    services::clear_config_cache();
  }

  std::string request_text(std::string_view path) const {
    return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", path, server_->port());
  }
  // The body of a GET, checked to be a 200 JSON reply.
  std::string get_json(std::string_view path) {
    Conn c(server_->port());
    EXPECT_TRUE(c.ok());
    c.send(request_text(path));
    std::string response = c.read_all();
    EXPECT_TRUE(response.starts_with("HTTP/1.1 200")) << response;
    EXPECT_NE(response.find("Content-Type: application/json"), std::string::npos) << response;
    auto end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
  }
  static std::vector<std::string> keys_of(const std::string& body) {
    std::vector<std::string> keys;
    const auto parsed = nlohmann::ordered_json::parse(body);
    for (const auto& [key, value] : parsed.items()) keys.push_back(key);
    return keys;
  }

  std::string fs_relative(const std::filesystem::path& p) const {
    return std::filesystem::relative(p, dir_.path()).string();
  }

  platform::testing::ScopedEnv env_;
  lumvale::testing::TempDir dir_;
  std::shared_ptr<DaemonState> state_;
  std::unique_ptr<ApiServer> server_;
};

TEST_F(CoreRoutesTest, StatusOfAFreshDaemonInRecordOrder) {
  const std::string body = get_json("/status");
  auto status = nlohmann::json::parse(body);

  std::vector<std::string> expected = {"running", "workers_running", "worker_names", "version", "build",
                                       "git_commit", "pid", "binary_path", "binary_mtime", "vlm_circuit_open"};
  if (declined_vault_folder()) expected.push_back("declined_vault_folder");  // process-wide
  for (const char* key : {"session_host", "agent_harness", "vault_path", "lantrel_warming", "startup_stage",
                          "heartbeat_age_secs", "dispatch_idle", "transcription_active", "processing_active",
                          "pending_items"})
    expected.push_back(key);
  EXPECT_EQ(keys_of(body), expected) << body;

  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["pid"], static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(status["version"], LV_VERSION);
  EXPECT_TRUE(status["build"].is_null());
  EXPECT_EQ(status["workers_running"], false);
  EXPECT_EQ(status["worker_names"], nlohmann::json::array());
  EXPECT_EQ(status["startup_stage"], "Starting…");
  EXPECT_EQ(status["session_host"], "termwick");
  EXPECT_EQ(status["agent_harness"], "claude-code");
  // Nothing scheduled and no speech engine yet: idle, and no backend claimed.
  EXPECT_EQ(status["pending_items"], 0);
  EXPECT_EQ(status["dispatch_idle"], true);
  EXPECT_EQ(status["processing_active"], false);
  EXPECT_FALSE(status.contains("whisper_backend"));
  EXPECT_FALSE(status.contains("vault_sync"));
}

TEST_F(CoreRoutesTest, StatusFollowsTheSharedState) {
  // The registry step clears the stage once the index is in place.
  state_->set_startup_stage(std::nullopt);
  state_->worker_names.set({"transcriber", "captioner"});
  state_->workers_running = true;
  state_->transcription_active->store(true);
  state_->vlm_circuit_reason.set("caption model keeps failing");
  state_->heartbeat = unix_seconds_now() + 3600;  // clock set back

  auto closed = nlohmann::json::parse(get_json("/status"));
  EXPECT_FALSE(closed.contains("startup_stage"));
  EXPECT_EQ(closed["worker_names"], nlohmann::json({"transcriber", "captioner"}));
  EXPECT_EQ(closed["workers_running"], true);
  EXPECT_EQ(closed["transcription_active"], true);
  EXPECT_EQ(closed["processing_active"], true);
  EXPECT_EQ(closed["dispatch_idle"], false);
  EXPECT_EQ(closed["heartbeat_age_secs"], 0);
  // A reason left over from an earlier opening is not reported while closed.
  EXPECT_EQ(closed["vlm_circuit_open"], false);
  EXPECT_FALSE(closed.contains("vlm_circuit_reason"));

  state_->vlm_circuit_open = true;
  const std::string body = get_json("/status");
  auto open = nlohmann::json::parse(body);
  EXPECT_EQ(open["vlm_circuit_reason"], "caption model keeps failing");
  auto keys = keys_of(body);
  auto at = [&](std::string_view key) { return std::find(keys.begin(), keys.end(), key) - keys.begin(); };
  EXPECT_LT(at("vlm_circuit_open"), at("vlm_circuit_reason"));
  EXPECT_LT(at("vlm_circuit_reason"), at("session_host"));
}

TEST_F(CoreRoutesTest, AnUnreadableConfigurationCostsOnlyItsOwnMembers) {
  auto config_path = services::config_file_path();
  ASSERT_TRUE(config_path.has_value()) << config_path.error().display();
  dir_.write(fs_relative(*config_path), "{ not json");
  services::clear_config_cache();

  auto status = nlohmann::json::parse(get_json("/status"));
  EXPECT_EQ(status["agent_harness"], "claude-code");
  EXPECT_FALSE(status.contains("vault_path"));
  EXPECT_EQ(status["running"], true);
}

TEST_F(CoreRoutesTest, HealthAnswersOkWithItsMembersSortedByName) {
  state_->heartbeat = 1;  // hours old, but nothing waits: not a stall
  const std::string body = get_json("/health");
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"build", "git_commit", "heartbeat_age_secs", "pending_items",
                                                      "status", "transcription_active", "version"}))
      << body;
  auto health = nlohmann::json::parse(body);
  EXPECT_EQ(health["status"], "ok");
  EXPECT_EQ(health["version"], LV_VERSION);
  EXPECT_EQ(health["pending_items"], 0);
}

TEST(GpuLoopStalled, OnlyAnOldHeartbeatWithWaitingWorkAndNoTranscription) {
  struct Case {
    std::uint64_t age;
    std::uint64_t pending;
    bool transcribing;
    bool stalled;
  };
  const Case cases[] = {
      {600, 5, false, false}, {601, 5, false, true}, {3600, 5, true, false},
      {3600, 0, false, false}, {0, 5, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("age {} pending {} transcribing {}", c.age, c.pending, c.transcribing));
    EXPECT_EQ(gpu_loop_stalled(c.age, c.pending, c.transcribing), c.stalled);
  }
}

TEST(PlistStringValue, FindsTheStringAfterItsKey) {
  const std::string plist =
      "<dict><key>CFBundleVersion</key>\n  <string>412</string>"
      "<key>CFBundleShortVersionString</key><string>1.4.0</string></dict>";
  EXPECT_EQ(plist_string_value(plist, "CFBundleShortVersionString"), "1.4.0");
  EXPECT_EQ(plist_string_value(plist, "CFBundleVersion"), "412");
  EXPECT_EQ(plist_string_value(plist, "CFBundleName"), std::nullopt);
  EXPECT_EQ(plist_string_value("<key>CFBundleVersion</key><string>41", "CFBundleVersion"), std::nullopt);
}

TEST_F(CoreRoutesTest, ProgressStreamsEventsPingsAndLetsGoWhenTheClientLeaves) {
  Conn c(server_->port());
  ASSERT_TRUE(c.ok());
  c.send(request_text("/progress"));
  ASSERT_TRUE(wait_for([&] { return state_->event_subscriber_count() == 1; }));

  state_->events->send("first-event", nlohmann::json{{"status", "done"}, {"file_path", "a.md"}});
  state_->events->send("second-event", nlohmann::json::object());
  const std::string got = c.read_until("second-event\"");
  EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos) << got;
  EXPECT_NE(got.find("Cache-Control: no-cache"), std::string::npos) << got;
  const auto first =
      got.find("event: first-event\ndata: {\"event\":\"first-event\",\"payload\":{\"file_path\":\"a.md\",\"status\":\"done\"}}\n\n");
  const auto second = got.find("event: second-event\ndata: {\"event\":\"second-event\",\"payload\":{}}\n\n");
  ASSERT_NE(first, std::string::npos) << got;
  ASSERT_NE(second, std::string::npos) << got;
  EXPECT_LT(first, second);

  // Silence brings the keep-alive (the test interval is short).
  const std::string later = c.read_until(": ping\n\n");
  EXPECT_NE(later.find(": ping\n\n", second), std::string::npos) << later;

  c.close();
  EXPECT_TRUE(wait_for([&] { return state_->event_subscriber_count() == 0; }));
}

// Records what a stream writes apart from keep-alives, and plays a client that leaves
// after `kept` such writes.
class RecordingWriter final : public EventStreamWriter {
 public:
  explicit RecordingWriter(std::size_t kept) : kept_(kept) {}
  bool write(std::string_view bytes) override {
    if (written.size() >= kept_) return false;
    if (bytes != ": ping\n\n") written.emplace_back(bytes);
    return true;
  }
  std::vector<std::string> written;

 private:
  std::size_t kept_;
};

TEST(StreamBusEvents, ABehindStreamSaysHowManyItMissedAndGoesOnInOrder) {
  auto bus = EventBus::create(4);
  Subscriber sub = bus->subscribe();
  for (int i = 0; i < 6; ++i) bus->send(fmt::format("e{}", i), nlohmann::json::object());

  RecordingWriter out(5);  // the notice and the four events still held, then it leaves
  stream_bus_events(sub, out, 20ms);
  ASSERT_EQ(out.written.size(), 5u);
  EXPECT_EQ(out.written[0], ": missed 2 events\n\n");
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(out.written[i + 1].starts_with(fmt::format("event: e{}\n", i + 2))) << out.written[i + 1];
  }
}

}  // namespace
}  // namespace lumvale::daemon
