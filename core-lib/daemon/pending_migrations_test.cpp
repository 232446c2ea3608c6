#include "core-lib/daemon/pending_migrations.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "core-lib/daemon/testing/daemon_sandbox.h"
#include "core-lib/services/config_service.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"

namespace lumvale::daemon {
namespace {

namespace fs = std::filesystem;
using lumvale::testing::LogCapture;
using lumvale::testing::read_file;
using services::V4MigrationPreview;

using testing::RecordingEmitter;

V4MigrationPreview pending_v4(std::uint64_t recommended = 1) {
  V4MigrationPreview p;
  p.needs_migration = true;
  p.old_folders = {{.name = "Old A"}, {.name = "Old B"}};
  p.legacy_dirs = {{.name = "photos", .file_count = 3}};
  p.recommended_primary_idx = recommended;
  p.identity_id = "alice";
  p.identity_display_name = "Alice";
  return p;
}

class PendingMigrations : public testing::DaemonSandbox {
 protected:
  void SetUp() override {
    DaemonSandbox::SetUp();
    config::AppConfig config;
    config.lumvale_path = (dir_ / "vault").string();
    config.install_id = "test-1";
    ASSERT_TRUE(services::save_app_config(config).has_value());
  }

  // The preview answers `first` on the first call and `later` afterwards.
  PendingMigrationSteps steps(Result<V4MigrationPreview> first, Result<V4MigrationPreview> later) {
    PendingMigrationSteps s;
    auto calls = std::make_shared<int>(0);
    s.preview = [=]() { return (*calls)++ == 0 ? first : later; };
    s.stale_index = dir_ / "data/Scribbet/registry_index.sqlite";
    return s;
  }

  std::shared_ptr<RecordingEmitter> emitter_ = std::make_shared<RecordingEmitter>();
  DaemonState state_{EventBus::create(), emitter_, "token"};
  std::ostringstream console_;
};

constexpr std::string_view kHoldLines =
    "Migrations still pending — holding entity generation + workers.\n"
    "HTTP API + photo server remain live so the app can drive the wizard.\n";

TEST(ForcedV4Choice, falls_back_to_the_suggested_identity_and_personal_defaults) {
  V4MigrationPreview empty_names = pending_v4(0);
  empty_names.identity_id.clear();
  empty_names.identity_display_name.clear();
  struct Case {
    std::string name;
    V4MigrationPreview preview;
    ForcedV4Choice expected;
  };
  const Case cases[] = {
      {"recommended inside the list", pending_v4(1), {"Old B", "alice", "Alice"}},
      {"recommended beyond the list", pending_v4(7), {"alice", "alice", "Alice"}},
      {"empty identity texts", empty_names, {"Old A", "personal", "Personal"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(forced_v4_choice(c.preview), c.expected);
  }
}

TEST_F(PendingMigrations, goes_on_silently_with_nothing_pending_and_holds_before_onboarding) {
  for (bool force : {false, true}) {
    std::ostringstream console;
    auto decision = decide_startup_hold(force, false, state_, console, steps(V4MigrationPreview{}, V4MigrationPreview{}));
    ASSERT_TRUE(decision.has_value());
    EXPECT_EQ(*decision, StartupHold::go_on);
    EXPECT_EQ(console.str(), "");
  }
  auto held = decide_startup_hold(false, true, state_, console_, steps(V4MigrationPreview{}, V4MigrationPreview{}));
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(*held, StartupHold::hold);
  EXPECT_EQ(console_.str(), kHoldLines);
}

TEST_F(PendingMigrations, prints_the_banner_and_holds_while_a_migration_is_pending) {
  struct Case {
    V4MigrationPreview preview;
    std::string recommended;
  };
  for (const Case& c : {Case{pending_v4(1), "Some(\"Old B\")"}, Case{pending_v4(9), "None"}}) {
    SCOPED_TRACE(c.recommended);
    std::ostringstream console;
    auto decision = decide_startup_hold(false, false, state_, console, steps(c.preview, c.preview));
    ASSERT_TRUE(decision.has_value());
    EXPECT_EQ(*decision, StartupHold::hold);
    const std::string rule(62, '=');
    EXPECT_EQ(console.str(), "\n" + rule + "\n" +
                                 "  Migrations pending — workers held until user acknowledges.\n"
                                 "  v3 needed: false\n"
                                 "  v4 needs migration: true\n"
                                 "    old folders: 2\n"
                                 "    legacy dirs: 1\n"
                                 "    recommended primary: " +
                                 c.recommended + "\n" +
                                 "  Launch the app to run the wizard, or re-invoke with --force-migrate.\n" + rule +
                                 "\n\n" + std::string(kHoldLines));
  }
}

TEST_F(PendingMigrations, a_failing_preview_is_logged_once_and_does_not_hold) {
  LogCapture logs;
  auto decision = decide_startup_hold(false, false, state_, console_, steps(fail("no registry"), fail("no registry")));
  ASSERT_TRUE(decision.has_value());
  EXPECT_EQ(*decision, StartupHold::go_on);
  EXPECT_TRUE(logs.has(spdlog::level::warn, "v4 preview failed: no registry"));
  EXPECT_EQ(console_.str(), "");
}

TEST_F(PendingMigrations, force_migrate_fails_without_touching_anything_when_the_v4_run_is_not_built) {
  const std::string before = read_file(dir_ / "vault/.scribbet/config.json");
  auto decision = decide_startup_hold(true, false, state_, console_, steps(pending_v4(), pending_v4()));
  ASSERT_FALSE(decision.has_value());
  EXPECT_EQ(decision.error().display(), "the v4 migration is not available in this build");
  EXPECT_EQ(console_.str(),
            "--force-migrate: running pending migrations with defaults\n"
            "  v4: mapping primary folder 'Old B' to identity 'alice'\n"
            "  v4: FAILED — the v4 migration is not available in this build\n");
  EXPECT_EQ(read_file(dir_ / "vault/.scribbet/config.json"), before);
  EXPECT_TRUE(emitter_->events().empty());
}

TEST_F(PendingMigrations, a_forced_v4_run_adds_the_identity_reports_progress_and_clears_the_stale_index) {
  for (bool succeeds : {true, false}) {
    SCOPED_TRACE(succeeds);
    dir_.write("data/Scribbet/registry_index.sqlite", "stale");
    PendingMigrationSteps s = steps(pending_v4(), V4MigrationPreview{});
    std::string primary_seen;
    s.run_v4 = [&](const config::AppConfig& saved, std::string_view primary, EventEmitter&) -> Result<std::string> {
      // The run sees the configuration with the identity already saved.
      EXPECT_TRUE(std::ranges::any_of(saved.identities, [](auto& i) { return i.id == "alice"; }));
      primary_seen = primary;
      if (!succeeds) return fail("disk full");
      return std::string("moved 3 folders");
    };
    std::ostringstream console;
    auto before_events = emitter_->events().size();
    auto decision = decide_startup_hold(true, false, state_, console, s);

    EXPECT_EQ(primary_seen, "Old B");
    EXPECT_FALSE(fs::exists(dir_ / "data/Scribbet/registry_index.sqlite"));  // removed either way
    auto events = emitter_->events();
    ASSERT_EQ(events.size() - before_events, 2u);
    EXPECT_EQ(events[before_events],
              R"(migration-progress {"done":false,"message":"Preparing migration...","migration":"v4","phase":"preparing"})");
    const config::AppConfig after = reload();
    EXPECT_EQ(std::ranges::count_if(after.identities, [](auto& i) { return i.id == "alice"; }), 1);
    EXPECT_EQ(std::ranges::count_if(after.cloud_sources,
                                    [](auto& c) { return c.identity_id == "alice" && c.provider == "icloud"; }),
              1);
    if (succeeds) {
      ASSERT_TRUE(decision.has_value());
      EXPECT_EQ(*decision, StartupHold::go_on);
      EXPECT_EQ(events.back(),
                R"(migration-progress {"done":true,"message":"moved 3 folders","migration":"v4","phase":"complete"})");
      EXPECT_NE(console.str().find("  v4: moved 3 folders\n"), std::string::npos);
    } else {
      ASSERT_FALSE(decision.has_value());
      EXPECT_EQ(decision.error().display(), "disk full");
      EXPECT_EQ(
          events.back(),
          R"(migration-progress {"done":true,"error":true,"message":"Migration failed: disk full","migration":"v4","phase":"complete"})");
      EXPECT_NE(console.str().find("  v4: FAILED — disk full\n"), std::string::npos);
    }
  }
}

TEST_F(PendingMigrations, force_migrate_with_only_the_v3_move_pending_runs_nothing_and_holds) {
  config::AppConfig config = reload();
  config.lumvale_path.clear();
  config.vault_path = (dir_ / "old-vault").string();
  ASSERT_TRUE(services::save_app_config(config).has_value());
  auto decision = decide_startup_hold(true, false, state_, console_, steps(V4MigrationPreview{}, V4MigrationPreview{}));
  ASSERT_TRUE(decision.has_value());
  EXPECT_EQ(*decision, StartupHold::hold);
  EXPECT_EQ(console_.str(), "--force-migrate: running pending migrations with defaults\n" + std::string(kHoldLines));
  EXPECT_TRUE(emitter_->events().empty());
}

TEST(AddForcedV4Identity, takes_the_current_token_and_keeps_the_other_known_ones) {
  config::AppConfig config;
  config.current_account_token = "tok-b";
  config.known_accounts = {{.token = "tok-a"}, {.token = "tok-b"}, {.token = ""}};
  add_forced_v4_identity(config, {"Old", "alice", "Alice"}, "2026-01-01T00:00:00+00:00");
  ASSERT_EQ(config.cloud_sources.size(), 1u);
  const config::CloudSource& source = config.cloud_sources[0];
  EXPECT_EQ(source.id, "icloud");
  EXPECT_EQ(source.auth_token, std::optional<std::string>("tok-b"));
  EXPECT_EQ(source.known_tokens, std::vector<std::string>{"tok-a"});
  EXPECT_EQ(source.content_types, (std::vector<std::string>{"photos", "voice"}));
  ASSERT_EQ(config.identities.size(), 1u);
  EXPECT_TRUE(config.identities[0].is_default);

  // A second call adds nothing.
  add_forced_v4_identity(config, {"Old", "alice", "Alice"}, "2026-01-02T00:00:00+00:00");
  EXPECT_EQ(config.cloud_sources.size(), 1u);
  EXPECT_EQ(config.identities.size(), 1u);
}

}  // namespace
}  // namespace lumvale::daemon
