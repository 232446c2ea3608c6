#include "core-lib/daemon/upkeep_settings_routes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core-lib/daemon/http_server.h"
#include "core-lib/daemon/testing/raw_http_client.h"
#include "core-lib/services/config_service.h"
#include "core/models/config/derived_values.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"
#include "platform/testing/scoped_env.h"

namespace lumvale::daemon {
namespace {

using nlohmann::json;

struct Response {
  int status = 0;
  std::string body;
};

class UpkeepSettingsRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
      env_.set(v, (dir_ / "home").string());
    env_.set("LV_CONFIG_DIR", dir_.mkdir("vault/.scribbet").string());
    services::clear_config_cache();
    std::vector<RouteRow> rows;
    rows.push_back({Method::GET, "/models/whisper/status", whisper_status_route});
    rows.push_back({Method::POST, "/power-state", power_state_route});
    rows.push_back({Method::POST, "/defaults/recommend", defaults_recommend_route});
    auto started = start_http_server(Router(std::move(rows), &in_flight_), 0);
    ASSERT_TRUE(started) << started.error().display();
    server_ = std::move(*started);
  }
  void TearDown() override {
    config::write_power_state(config::PowerState::ac);
    services::clear_config_cache();
  }

  Response post(std::string_view path, std::string_view body,
                std::string_view content_type = "application/json") {
    return send("POST", path, body, content_type);
  }

  Response send(std::string_view method, std::string_view path, std::string_view body,
                std::string_view content_type = "application/json") {
    const std::uint16_t port = server_->port();
    testing::Conn c(port, std::chrono::seconds(20));
    EXPECT_TRUE(c.ok());
    std::string request = std::string(method) + " " + std::string(path) +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\nContent-Type: " + std::string(content_type) +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                          std::string(body);
    c.send(request);
    const std::string raw = c.read_all();
    c.close();
    return Response{testing::status_of(raw), testing::body_of(raw)};
  }

  void use_whisper_model(const std::string& model) {
    auto config = services::load_app_config();
    ASSERT_TRUE(config) << config.error().display();
    config->whisper_model = model;
    ASSERT_TRUE(services::save_app_config(*config));
  }

  lumvale::testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
  InFlightRequests in_flight_;
  std::unique_ptr<ApiServer> server_;
};

TEST_F(UpkeepSettingsRoutesTest, power_state_is_stored_logged_and_echoed) {
  lumvale::testing::LogCapture log;
  auto reply = post("/power-state", R"({"state":"battery_low_power"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"ok":true,"state":"battery_low_power"})");
  EXPECT_EQ(config::read_power_state(), config::PowerState::battery_low_power);
  EXPECT_TRUE(log.contains("Power state updated to BatteryLowPower"));

  EXPECT_EQ(post("/power-state", R"({"state":"ac"})").body, R"({"ok":true,"state":"ac"})");
  EXPECT_TRUE(log.contains("Power state updated to Ac"));
  EXPECT_EQ(config::read_power_state(), config::PowerState::ac);
}

TEST_F(UpkeepSettingsRoutesTest, refused_bodies_store_nothing) {
  config::write_power_state(config::PowerState::battery_auto_power);
  struct Case {
    std::string body;
    std::string content_type;
    int status;
  };
  for (const auto& c : std::vector<Case>{{R"({"state":"solar"})", "application/json", 422},
                                         {R"({})", "application/json", 422},
                                         {R"({"state":)", "application/json", 400},
                                         {R"({"state":"ac"})", "text/plain", 415}}) {
    SCOPED_TRACE(c.body + " as " + c.content_type);
    EXPECT_EQ(post("/power-state", c.body, c.content_type).status, c.status);
    EXPECT_EQ(config::read_power_state(), config::PowerState::battery_auto_power);
  }
}

TEST_F(UpkeepSettingsRoutesTest, recommended_defaults_follow_memory_tier_and_processor) {
  struct Case {
    std::string body;
    json expected;
  };
  auto row = [](std::string vlm, std::string backend, std::string whisper, std::string triage,
                std::string ollama, std::string lantrel) {
    return json{{"claude_backend", "anthropic"}, {"claude_lantrel_model", lantrel},
                {"claude_ollama_model", ollama}, {"triage_model", triage},
                {"vlm_backend", backend},        {"vlm_model", vlm},
                {"whisper_model", whisper}};
  };
  const std::vector<Case> cases = {
      {R"({"ram_gb":8,"arch":"apple_silicon"})", row("moondream:1.8b", "ollama", "medium", "", "", "")},
      {R"({"ram_gb":8,"arch":"intel"})", row("moondream:1.8b", "ollama", "medium", "", "", "")},
      {R"({"ram_gb":9,"arch":"apple_silicon"})",
       row("mlx-community/gemma-4-e2b-it-4bit", "lantrel", "large-v3-turbo", "qwen3:0.6b", "gemma4:e2b",
           "mlx-community/gemma-4-e2b-it-4bit")},
      {R"({"ram_gb":16,"arch":"intel"})",
       row("moondream:1.8b", "ollama", "large-v3-turbo", "", "gemma4:e2b", "")},
      {R"({"ram_gb":17,"arch":"apple_silicon"})",
       row("mlx-community/Qwen3-VL-4B-Instruct-4bit", "lantrel", "large-v3-turbo", "qwen3:4b", "gpt-oss:20b",
           "mlx-community/Qwen3-8B-4bit")},
      {R"({"ram_gb":32,"arch":"intel"})",
       row("qwen3-vl:2b", "ollama", "large-v3-turbo", "qwen3:4b", "gemma4:e2b", "")},
      {R"({"ram_gb":48,"arch":"apple_silicon"})",
       row("lmstudio-community/Qwen3-VL-8B-Instruct-MLX-4bit", "lantrel", "large-v3-turbo", "qwen3:4b",
           "gemma4:26b", "mlx-community/Qwen3.6-35B-A3B-4bit")},
      {R"({"ram_gb":49,"arch":"apple_silicon"})",
       row("lmstudio-community/Qwen3-VL-8B-Instruct-MLX-4bit", "lantrel", "large-v3-turbo", "qwen3:4b",
           "qwen3.6:35b", "mlx-community/Qwen3.6-35B-A3B-4bit")},
      {R"({"ram_gb":128,"arch":"intel"})",
       row("qwen3-vl:2b", "ollama", "large-v3-turbo", "qwen3:4b", "gemma4:e2b", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto reply = post("/defaults/recommend", c.body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.expected.dump());
  }
  EXPECT_EQ(post("/defaults/recommend", R"({"ram_gb":-1,"arch":"intel"})").status, 422);
  EXPECT_EQ(post("/defaults/recommend", R"({"ram_gb":8,"arch":"arm"})").status, 422);
}

TEST_F(UpkeepSettingsRoutesTest, whisper_status_reports_the_model_file_as_it_is) {
  struct Case {
    std::string model;
    std::optional<std::string> file;  // none: no file
    json expected;
  };
  const std::vector<Case> cases = {
      {"tiny",
       std::nullopt,
       {{"bytes_expected", 75'000'000},
        {"bytes_present", 0},
        {"model", "tiny"},
        {"ok", true},
        {"ready", false}}},
      {"small",
       "part",
       {{"bytes_expected", 488'000'000},
        {"bytes_present", 4},
        {"model", "small"},
        {"ok", true},
        {"ready", false}}},
      {"my-own",
       "weights",
       {{"bytes_expected", nullptr},
        {"bytes_present", 7},
        {"model", "my-own"},
        {"ok", true},
        {"ready", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    use_whisper_model(c.model);
    if (c.file) {
      auto path = config::whisper_model_path(c.model);
      ASSERT_TRUE(path) << path.error().display();
      std::filesystem::create_directories(path->parent_path());
      std::ofstream(*path, std::ios::binary) << *c.file;
    }
    auto reply = send("GET", "/models/whisper/status", "");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(json::parse(reply.body, nullptr, false), c.expected) << reply.body;
  }

  dir_.write("vault/.scribbet/config.json", "{ not json");
  services::clear_config_cache();
  auto broken = json::parse(send("GET", "/models/whisper/status", "").body, nullptr, false);
  EXPECT_EQ(broken["ok"], false);
  EXPECT_TRUE(broken["error"].get<std::string>().starts_with("config load failed: ")) << broken.dump();
}

}  // namespace
}  // namespace lumvale::daemon
