#include "core-lib/daemon/setup_gate.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <sstream>
#include <thread>

#include "core-lib/daemon/testing/daemon_sandbox.h"
#include "core-lib/services/config_service.h"
#include "core/models/config/derived_values.h"
#include "core/testing/log_capture.h"

namespace lumvale::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lumvale::testing::LogCapture;

using testing::RecordingEmitter;

// A console the late-enable watch may write to from its own thread, alive for the
// whole process (the detached watch may outlive the test by one slice).
class SharedConsole {
 public:
  // One per process, kept reachable through the static.
  static SharedConsole& make() {
    static SharedConsole* const instance = new SharedConsole();
    return *instance;
  }
  std::ostream& stream() { return stream_; }
  std::string text() {
    std::lock_guard lock(buf_.mutex);
    return buf_.str();
  }

 private:
  struct Buf : std::stringbuf {
    std::recursive_mutex mutex;  // the base xsputn may call overflow
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard lock(mutex);
      return std::stringbuf::xsputn(s, n);
    }
    int_type overflow(int_type c) override {
      std::lock_guard lock(mutex);
      return std::stringbuf::overflow(c);
    }
  };
  Buf buf_;
  std::ostream stream_{&buf_};
};

std::size_t count_of(const std::string& text, std::string_view line) {
  std::size_t n = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

class SetupGate : public testing::DaemonSandbox {
 protected:
  void TearDown() override {
    state_->stop_requested.store(true);  // ends the late-enable watch
    DaemonSandbox::TearDown();
  }

  std::shared_ptr<RecordingEmitter> emitter_ = std::make_shared<RecordingEmitter>();
  std::shared_ptr<DaemonState> state_ = std::make_shared<DaemonState>(EventBus::create(), emitter_, "token");
};

TEST(DaemonWorkerNames, lists_the_fifteen_workers_in_start_order_with_their_switches) {
  config::AppFeatures features;
  features.capture_photos = true;
  features.generate_rollups = true;
  const std::vector<std::pair<std::string_view, bool>> expected{
      {"voice_watcher", false},
      {"media_watcher", true},
      {"vault_sync", true},
      {"photo_watcher", true},
      {"gpu_scheduler", false},
      {"reconciler", true},
      {"geocoding_processor", true},
      {"metadata_enrichment_processor", true},
      {"time_logs_watcher", false},
      {"time_rollup_processor", false},
      {"dreamer_cron", false},
      {"rollup_watcher", true},
      {"rollup_processor", true},
      {"questions_watcher", true},
      {"breadcrumb_processor", true},
  };
  EXPECT_EQ(daemon_worker_names(features), expected);
  config::AppFeatures all{true, true, true, true, true, true, true, true, true, true};
  for (const auto& [name, enabled] : daemon_worker_names(all))
    EXPECT_EQ(enabled, name != "dreamer_cron") << name;
}

TEST(SetupIsComplete, needs_a_main_folder_a_stored_identity_and_no_pending_v4_migration) {
  config::AppConfig with_folder;
  with_folder.lumvale_path = "/v";
  services::V4MigrationPreview pending;
  pending.needs_migration = true;
  struct Case {
    std::string name;
    config::AppConfig config;
    Result<services::V4MigrationPreview> preview;
    std::optional<std::string> identity;
    bool complete;
  };
  const Case cases[] = {
      {"complete", with_folder, services::V4MigrationPreview{}, "alice", true},
      {"a failing preview does not hold", with_folder, fail("no registry"), "alice", true},
      {"no main folder", config::AppConfig{}, services::V4MigrationPreview{}, "alice", false},
      {"v4 pending", with_folder, pending, "alice", false},
      {"no identity", with_folder, services::V4MigrationPreview{}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(setup_is_complete(c.config, c.preview, c.identity), c.complete);
  }
}

TEST_F(SetupGate, waits_for_the_setup_then_builds_the_registry_and_starts_the_workers_once) {
  config::AppConfig ready;
  ready.lumvale_path = (dir_ / "vault").string();
  std::vector<std::string> calls;
  int checks = 0;
  std::ostringstream console;
  SetupGateOptions options;
  options.poll = 1ms;
  options.console = &console;
  options.check_complete = [&]() -> std::optional<config::AppConfig> {
    calls.push_back("check");
    return ++checks < 3 ? std::nullopt : std::optional(ready);
  };
  options.build_registry = [&](DaemonState&, const fs::path& folder) { calls.push_back("build " + folder.string()); };
  options.entity_step = [&](DaemonState&, const fs::path&, const std::string&) { calls.push_back("entities"); };
  options.start_workers = [&](const config::AppConfig& config, const fs::path&, const std::shared_ptr<DaemonState>&) {
    calls.push_back("workers " + config.lumvale_path);
    return std::vector<WorkerHandle>{{"vault_sync"}, {"resource_monitor"}};
  };

  run_post_onboarding_gate(state_, options);

  const std::string registry = config::registry_folder(ready).string();
  EXPECT_EQ(calls, (std::vector<std::string>{"check", "check", "check", "build " + registry, "entities",
                                             "workers " + ready.lumvale_path}));
  EXPECT_EQ(console.str(),
            "Setup gate cleared — building registry + starting workers.\n"
            "Started 2 background workers\n");
}

TEST_F(SetupGate, ends_without_building_or_starting_anything_once_stop_is_requested) {
  state_->stop_requested.store(true);
  bool anything = false;
  SetupGateOptions options;
  options.poll = 1ms;
  std::ostringstream console;
  options.console = &console;
  options.check_complete = [&]() -> std::optional<config::AppConfig> {
    anything = true;
    return config::AppConfig{};
  };
  options.start_workers = [&](const config::AppConfig&, const fs::path&, const std::shared_ptr<DaemonState>&) {
    anything = true;
    return std::vector<WorkerHandle>{};
  };
  run_post_onboarding_gate(state_, options);
  EXPECT_FALSE(anything);
  EXPECT_EQ(console.str(), "");
}

TEST_F(SetupGate, a_gate_without_the_registry_build_reports_it_as_a_failed_build) {
  LogCapture logs;
  SetupGateOptions options;
  options.poll = 1ms;
  std::ostringstream console;
  options.console = &console;
  options.check_complete = [] { return std::optional(config::AppConfig{}); };
  options.start_workers = [](const config::AppConfig&, const fs::path&, const std::shared_ptr<DaemonState>&) {
    return std::vector<WorkerHandle>{};
  };
  run_post_onboarding_gate(state_, options);
  EXPECT_TRUE(logs.has(spdlog::level::warn,
                       "Post-onboarding index build failed: the registry build step is not available in this build"));
  EXPECT_EQ(state_->registry.get(), nullptr);
}

TEST_F(SetupGate, the_workers_start_reports_each_worker_and_counts_only_those_that_started) {
  config::AppConfig config;  // no main folder: no folder keeper for this test process
  config.features = config::AppFeatures{};
  config.features->capture_voice_memos = true;
  std::ostringstream console;
  WorkersStartOptions options{.daemon_port = 0, .console = &console, .late_enable_poll = 1h};
  const auto handles = start_sidecars_and_workers(config, dir_ / "vault/Registry", state_, options);

  // Nothing of the worker manager is in this build yet: no worker may count as started.
  EXPECT_TRUE(handles.empty());
  EXPECT_TRUE(state_->worker_names.get().empty());
  EXPECT_TRUE(state_->workers_running.load());
  EXPECT_EQ(emitter_->events(), std::vector<std::string>{"daemon-workers-starting {}"});
  const std::string out = console.str();
  for (std::string_view line : {
           "  [sidecar] ollama — not started: photo captioning is off and the AI engine (Anthropic) does not run "
           "through Ollama; it starts on demand if that changes\n",
           "  [worker] voice_watcher — not available on this platform\n",
           "  [worker] media_watcher — disabled\n",
           "  [worker] vault_sync — not available in this build\n",
           "  [worker] reconciler — not available in this build\n",
           "  [worker] time_rollup_processor — disabled\n",
           "  [worker] dreamer_cron — disabled\n",
           "  [worker] resource_monitor — not available in this build\n",
       })
    EXPECT_NE(out.find(line), std::string::npos) << line << "\nin:\n" << out;
  EXPECT_EQ(out.find("— started"), std::string::npos) << out;
}

TEST_F(SetupGate, unknown_or_unbuilt_workers_are_never_reported_as_started) {
  WorkerContext context{dir_ / "r", dir_ / "n", dir_ / "m", "", state_};
  struct Case {
    std::string name;
    WorkerStartOutcome outcome;
  };
  for (const Case& c : {Case{"photo_watcher", WorkerStartOutcome::not_on_this_platform},
                        Case{"reconciler", WorkerStartOutcome::not_in_this_build},
                        Case{"no_such_worker", WorkerStartOutcome::not_in_this_build}}) {
    SCOPED_TRACE(c.name);
    const NamedWorkerStart start = spawn_named_worker(context, c.name);
    EXPECT_EQ(start.outcome, c.outcome);
    EXPECT_FALSE(start.handle.has_value());
  }
}

TEST_F(SetupGate, workers_enabled_later_are_tried_once_and_reported_once_when_disabled_again) {
  config::AppConfig config;
  config.install_id = "test-1";
  config.features = config::AppFeatures{};
  ASSERT_TRUE(services::save_app_config(config).has_value());
  SharedConsole& console = SharedConsole::make();
  WorkerContext context{dir_ / "r", dir_ / "n", {}, "", state_};
  spawn_late_worker_enables_watch(context, {}, {"vault_sync"}, 2ms, &console.stream());

  auto wait_for = [&](std::string_view line) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (console.text().find(line) == std::string::npos && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(2ms);
    return console.text().find(line) != std::string::npos;
  };

  // (The edition's other switches start real workers, which a unit test must not run.)
  config.features->capture_voice_memos = true;
  ASSERT_TRUE(services::save_app_config(config).has_value());
  ASSERT_TRUE(wait_for("  [worker] voice_watcher — not available on this platform\n")) << console.text();

  config.features = config::AppFeatures{};
  ASSERT_TRUE(services::save_app_config(config).has_value());
  ASSERT_TRUE(wait_for("  [worker] voice_watcher — now disabled in config, but already running; it keeps going "
                       "until the next daemon start\n"))
      << console.text();
  // A few more passes with it enabled again change nothing.
  config.features->capture_voice_memos = true;
  ASSERT_TRUE(services::save_app_config(config).has_value());
  const std::size_t passes_later = 20;
  for (std::size_t i = 0; i < passes_later; ++i) std::this_thread::sleep_for(2ms);

  state_->stop_requested.store(true);
  std::this_thread::sleep_for(200ms);  // lets the watch see the stop before the environment is restored
  const std::string text = console.text();
  EXPECT_EQ(count_of(text, "voice_watcher — not available on this platform"), 1u) << text;
  EXPECT_EQ(count_of(text, "now disabled in config"), 1u) << text;  // never for a worker not in this build
  EXPECT_EQ(count_of(text, "vault_sync"), 0u) << text;
  EXPECT_EQ(text.find("(enabled after daemon start)"), std::string::npos) << text;
}

}  // namespace
}  // namespace lumvale::daemon
