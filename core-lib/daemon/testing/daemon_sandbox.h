// Test fixture for daemon start-up steps: the per-user folders and the vault configuration
// point into a private temporary folder, so a step reads and writes only this test's files.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core-lib/daemon/event_bus.h"
#include "core-lib/services/config_service.h"
#include "core/testing/temp_dir.h"
#include "platform/testing/scoped_env.h"

namespace lumvale::daemon::testing {

// Keeps every event emitted, as "<name> <payload JSON>", safe to call from any thread.
class RecordingEmitter final : public EventEmitter {
 public:
  void emit(std::string_view name, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::string(name) + " " + payload.dump());
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

class DaemonSandbox : public ::testing::Test {
 protected:
  void SetUp() override { enter_sandbox("vault/.scribbet"); }
  void TearDown() override { services::clear_config_cache(); }

  // HOME and the XDG folders go below the temporary folder, LV_CONFIG_DIR to
  // `config_dir` there (created); the session bus and a Windows profile are hidden.
  void enter_sandbox(std::string_view config_dir) {
    for (const char* v : {"DBUS_SESSION_BUS_ADDRESS", "USERPROFILE"}) env_.unset(v);
    env_.set("HOME", (dir_ / "home").string());
    env_.set("XDG_CONFIG_HOME", (dir_ / "config").string());
    env_.set("XDG_DATA_HOME", (dir_ / "data").string());
    env_.set("XDG_CACHE_HOME", (dir_ / "cache").string());
    env_.set("XDG_STATE_HOME", (dir_ / "state").string());
    env_.set("LV_CONFIG_DIR", dir_.mkdir(config_dir).string());
    services::clear_config_cache();
  }

  // The configuration as saved now, read afresh.
  config::AppConfig reload() {
    services::clear_config_cache();
    auto config = services::load_app_config();
    EXPECT_TRUE(config.has_value());
    return config ? *config : config::AppConfig{};
  }

  lumvale::testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
};

}  // namespace lumvale::daemon::testing
