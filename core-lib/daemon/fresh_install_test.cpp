#include "core-lib/daemon/fresh_install.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core-lib/daemon/daemon_state.h"
#include "core-lib/daemon/testing/daemon_sandbox.h"
#include "core-lib/services/config_service.h"
#include "core/testing/temp_dir.h"
#include "platform/testing/scoped_env.h"

namespace lumvale::daemon {
namespace {

namespace fs = std::filesystem;
using lumvale::testing::read_file;
using lumvale::testing::TempDir;

class FreshInstall : public testing::DaemonSandbox {
 protected:
  void SetUp() override {
    env_.unset("LOGNAME");
    env_.set("USER", "alice");
    dir_.mkdir("home");
    enter_sandbox("settings/.scribbet");
  }

  // Prepares vaults by creating the folder only, and records where.
  FreshInstallSteps recording_steps() {
    FreshInstallSteps steps;
    steps.init_vault_folder = [this](const fs::path& folder, bool mobile_sync) -> Result<void> {
      prepared_ = folder;
      EXPECT_FALSE(mobile_sync);
      return {};
    };
    return steps;
  }

  std::optional<fs::path> prepared_;
};

TEST_F(FreshInstall, bootstraps_a_main_folder_identity_and_voice_source_and_saves_them) {
  config::AppConfig config;
  config.install_id = "test-1";
  config.selected_assets = {"photos", "journal"};
  std::ostringstream console;
  ASSERT_TRUE(run_fresh_install_bootstrap(config, console, recording_steps()).has_value());

  const std::string folder = (dir_ / "home/Scribbet").string();
  EXPECT_EQ(console.str(), "Fresh install detected — bootstrapping defaults:\n"
                           "  folder:   " + folder + "\n"
                           "  identity: alice-personal (Alice (Personal))\n"
                           "Bootstrap complete.\n\n");
  EXPECT_EQ(prepared_, fs::path(folder));

  const config::AppConfig saved = reload();
  EXPECT_EQ(saved, config);  // the caller's record is what was saved
  EXPECT_EQ(saved.lumvale_path, folder);
  EXPECT_EQ(saved.active_identity_id, std::optional<std::string>("alice-personal"));
  ASSERT_EQ(saved.identities.size(), 1u);
  EXPECT_EQ(saved.identities[0].display_name, "Alice (Personal)");
  EXPECT_TRUE(saved.identities[0].is_default);
  EXPECT_TRUE(saved.identities[0].created_at.ends_with("+00:00")) << saved.identities[0].created_at;
  ASSERT_EQ(saved.cloud_sources.size(), 1u);
  EXPECT_EQ(saved.cloud_sources[0].id, "alice-personal-icloud");
  EXPECT_EQ(saved.cloud_sources[0].content_types, std::vector<std::string>{"voice"});
  EXPECT_EQ(saved.selected_assets, std::vector<std::string>{"voicememos"});
  EXPECT_EQ(saved.completed_migrations, std::vector<std::string>{"fresh_install_bootstrap"});

  // Afterwards the same start is no longer pre-onboarding, and a second run does nothing.
  EXPECT_FALSE(is_pre_onboarding(saved, services::stored_active_identity_id()));
  std::ostringstream again;
  config::AppConfig copy = saved;
  ASSERT_TRUE(run_fresh_install_bootstrap(copy, again, recording_steps()).has_value());
  EXPECT_EQ(again.str(), "");
  EXPECT_EQ(copy, saved);
}

TEST_F(FreshInstall, is_skipped_when_an_identity_is_stored_or_the_marker_is_recorded) {
  struct Case {
    std::string name;
    bool stored_identity;
    bool marker;
  };
  for (const Case& c : {Case{"stored identity", true, false}, Case{"marker recorded", false, true}}) {
    SCOPED_TRACE(c.name);
    config::AppConfig config;
    config.install_id = "test-1";
    if (c.stored_identity) config.active_identity_id = "bob";
    if (c.marker) config.completed_migrations = {"fresh_install_bootstrap"};
    ASSERT_TRUE(services::save_app_config(config).has_value());
    std::ostringstream console;
    config::AppConfig loaded = reload();
    ASSERT_TRUE(run_fresh_install_bootstrap(loaded, console, recording_steps()).has_value());
    EXPECT_EQ(console.str(), "");
    EXPECT_TRUE(loaded.lumvale_path.empty());
    EXPECT_TRUE(is_pre_onboarding(loaded, services::stored_active_identity_id()));
  }
}

TEST_F(FreshInstall, keeps_an_existing_icloud_source_and_reports_a_missing_vault_preparation) {
  config::AppConfig config;
  config.install_id = "test-1";
  config.cloud_sources = {{.id = "mine", .identity_id = "alice-personal", .provider = "icloud"}};
  std::ostringstream console;
  ASSERT_TRUE(run_fresh_install_bootstrap(config, console).has_value());  // no vault preparation in this build
  ASSERT_EQ(config.cloud_sources.size(), 1u);
  EXPECT_EQ(config.cloud_sources[0].id, "mine");
  EXPECT_NE(console.str().find("Warning: failed to scaffold data folder: vault preparation is not available in "
                               "this build\nBootstrap complete.\n"),
            std::string::npos)
      << console.str();
}

TEST_F(FreshInstall, leaves_a_foreign_folder_of_that_name_untouched) {
  dir_.write("home/Scribbet/taxes.pdf", "mine");
  config::AppConfig config;
  config.install_id = "test-1";
  std::ostringstream console;
  ASSERT_TRUE(run_fresh_install_bootstrap(config, console, recording_steps()).has_value());
  const fs::path declined = dir_ / "home/Scribbet";
  const fs::path chosen = dir_ / "home/Scribbet 2";
  EXPECT_TRUE(console.str().starts_with("  NOTE:     " + declined.string() +
                                        " already exists and is not one of our vaults — leaving it untouched and "
                                        "using " + chosen.string() + " instead\n"))
      << console.str();
  EXPECT_EQ(config.lumvale_path, chosen.string());
  EXPECT_EQ(declined_vault_folder(), std::optional<std::string>(declined.string()));
  EXPECT_EQ(read_file(declined / "taxes.pdf"), "mine");
}

TEST_F(FreshInstall, a_failed_save_ends_the_start_up_and_leaves_the_record_as_it_was) {
  dir_.write("blocker", "a file where the settings folder should be");
  env_.set("LV_CONFIG_DIR", (dir_ / "blocker/.scribbet").string());
  services::clear_config_cache();
  config::AppConfig config;
  config.install_id = "test-1";
  const config::AppConfig before = config;
  std::ostringstream console;
  auto result = run_fresh_install_bootstrap(config, console, recording_steps());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().display().starts_with("Failed to persist fresh-install bootstrap: "))
      << result.error().display();
  EXPECT_EQ(config, before);
  EXPECT_FALSE(prepared_.has_value());
}

TEST(FreshInstallNames, user_names_become_identity_and_display_names) {
  struct Case {
    std::optional<std::string> user, logname;
    std::string identity, display;
  };
  const Case cases[] = {
      {"alice", std::nullopt, "alice-personal", "Alice (Personal)"},
      {"élodie", std::nullopt, "élodie-personal", "élodie (Personal)"},
      {std::nullopt, "bob", "bob-personal", "Bob (Personal)"},
      {std::nullopt, std::nullopt, "user-personal", "User (Personal)"},
      {"Zed", "bob", "Zed-personal", "Zed (Personal)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identity);
    platform::testing::ScopedEnv env;
    env.set("USER", c.user);
    env.set("LOGNAME", c.logname);
    const std::string user = fresh_install_user_name();
    EXPECT_EQ(user + "-personal", c.identity);
    EXPECT_EQ(fresh_install_display_name(user), c.display);
  }
}

TEST(FreshInstallFolderChoice, uses_adopts_or_picks_a_free_sibling) {
  TempDir dir;
  dir.mkdir("empty");
  dir.mkdir("vault/.scribbet");
  dir.mkdir("notes-vault/Notes");
  dir.write("foreign/file.txt", "x");
  dir.write("busy/file.txt", "x");
  dir.mkdir("busy 2");
  struct Case {
    std::string preferred;
    std::string folder;
    bool declined;
  };
  const Case cases[] = {
      {"missing", "missing", false}, {"empty", "empty", false},         {"vault", "vault", false},
      {"notes-vault", "notes-vault", false}, {"foreign", "foreign 2", true}, {"busy", "busy 3", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preferred);
    const FreshInstallFolder choice = choose_fresh_install_folder(dir / c.preferred);
    EXPECT_EQ(choice.folder, dir / c.folder);
    EXPECT_EQ(choice.declined.has_value(), c.declined);
  }
}

TEST(PreOnboarding, header_lines_show_the_folder_and_identity_in_quoted_form) {
  struct Case {
    std::string folder;
    std::optional<std::string> identity;
    std::string line;
  };
  const Case cases[] = {
      {"", std::nullopt, R"(Pre-onboarding: lumvale_path="" identity=None)"},
      {"", std::string("alice"), R"(Pre-onboarding: lumvale_path="" identity=Some("alice"))"},
      {"/v/a \"b\"\\c\n", std::nullopt, R"(Pre-onboarding: lumvale_path="/v/a \"b\"\\c\n" identity=None)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    config::AppConfig config;
    config.lumvale_path = c.folder;
    std::ostringstream console;
    print_pre_onboarding_lines(console, config, c.identity);
    EXPECT_EQ(console.str(), c.line + "\nMode: HTTP-only (registry + workers skipped until onboarding finishes)\n");
    EXPECT_TRUE(is_pre_onboarding(config, c.identity));
  }
}

}  // namespace
}  // namespace lumvale::daemon
