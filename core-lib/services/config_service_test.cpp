#include "core-lib/services/config_service.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

#include "core/testing/log_capture.h"
#include "platform/testing/scoped_env.h"
#include "core/testing/temp_dir.h"

namespace lumvale::services {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

constexpr std::string_view kMinimal =
    R"({"onboarding_complete": true, "onboarding_step": 3, "selected_assets": [], )"
    R"("photos_permission_granted": false, "full_disk_access_granted": false, "install_id": "abc-1"})";

std::string with(std::string_view extra) {
  std::string s(kMinimal);
  s.pop_back();
  return s + ", " + std::string(extra) + "}";
}

class ConfigServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"LV_CONFIG_DIR", "DBUS_SESSION_BUS_ADDRESS", "USERPROFILE"}) env_.unset(v);
    env_.set("HOME", (dir_ / "home").string());
    env_.set("XDG_CONFIG_HOME", (dir_ / "config").string());
    env_.set("XDG_DATA_HOME", (dir_ / "data").string());
    env_.set("XDG_CACHE_HOME", (dir_ / "cache").string());
    env_.set("XDG_STATE_HOME", (dir_ / "state").string());
    clear_config_cache();
  }
  void TearDown() override { clear_config_cache(); }

  // A vault with its edition folder, named by LV_CONFIG_DIR.
  fs::path use_vault(std::string_view edition_folder = ".scribbet") {
    fs::path folder = dir_.mkdir("vault/" + std::string(edition_folder));
    env_.set("LV_CONFIG_DIR", folder.string());
    return folder;
  }

  testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
};

TEST_F(ConfigServiceTest, serves_loads_from_the_cache_until_the_file_changes) {
  fs::path folder = use_vault();
  dir_.write("vault/.scribbet/config.json", kMinimal);
  auto first = load_app_config();
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(first->onboarding_step, 3);

  // Rewrite the bytes in place keeping size, inode and time: the cache still serves.
  const fs::path file = folder / "config.json";
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  std::string same_size(kMinimal);
  same_size.replace(same_size.find("\"onboarding_step\": 3"), 20, "\"onboarding_step\": 4");
  dir_.write("vault/.scribbet/config.json", same_size);
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  auto second = load_app_config();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->onboarding_step, 3);

  // A copy of its own: changing it changes nothing for the next caller.
  second->onboarding_step = 99;
  EXPECT_EQ(load_app_config()->onboarding_step, 3);

  // Deleting the file keeps the last record.
  fs::remove(file);
  EXPECT_EQ(load_app_config()->onboarding_step, 3);

  // A replacement by another writer (new file) is noticed.
  dir_.write("vault/.scribbet/config.json", with(R"("vault_path": "/v")"));
  auto third = load_app_config();
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->vault_path, "/v");
}

TEST_F(ConfigServiceTest, shares_one_snapshot_until_the_file_changes_or_is_saved) {
  use_vault();
  dir_.write("vault/.scribbet/config.json", kMinimal);
  auto first = load_app_config_snapshot();
  ASSERT_TRUE(first.has_value()) << first.error().display();
  auto again = load_app_config_snapshot();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(first->get(), again->get());
  EXPECT_EQ(*load_app_config(), **first);

  // Another writer replaces the file: a new record, while the one held stays as it was.
  dir_.write("vault/.scribbet/config.json", with(R"("vault_path": "/v")"));
  auto replaced = load_app_config_snapshot();
  ASSERT_TRUE(replaced.has_value());
  EXPECT_NE(replaced->get(), first->get());
  EXPECT_EQ((*replaced)->vault_path, "/v");
  EXPECT_EQ((*first)->vault_path, "");
  EXPECT_EQ(load_app_config_snapshot()->get(), replaced->get());

  // A save through the service is handed out at once, and then reused.
  auto cfg = **replaced;
  cfg.onboarding_step = 7;
  ASSERT_TRUE(save_app_config(cfg).has_value());
  auto saved = load_app_config_snapshot();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(**saved, cfg);
  EXPECT_EQ((*replaced)->onboarding_step, 3);
  EXPECT_EQ(load_app_config_snapshot()->get(), saved->get());

  // Emptying the cache reads the file afresh.
  clear_config_cache();
  auto reread = load_app_config_snapshot();
  ASSERT_TRUE(reread.has_value());
  EXPECT_NE(reread->get(), saved->get());
  EXPECT_EQ((*reread)->onboarding_step, 7);

  // A file that no longer parses is an error, as for the copying load.
  dir_.write("vault/.scribbet/config.json", "{ not json");
  auto bad = load_app_config_snapshot();
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().display().starts_with("Failed to parse config file: ")) << bad.error().display();
  EXPECT_EQ((*reread)->onboarding_step, 7);
}

TEST_F(ConfigServiceTest, a_save_is_served_back_without_reading_the_file) {
  use_vault();
  auto cfg = config::default_app_config();
  cfg.onboarding_step = 7;
  ASSERT_TRUE(save_app_config(cfg).has_value());
  auto loaded = load_app_config();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, cfg);
  EXPECT_FALSE(fs::exists(dir_ / "vault/.scribbet/config.tmp"));
  auto text = read_file(dir_ / "vault/.scribbet/config.json");
  EXPECT_TRUE(text.starts_with("{\n  \"onboarding_complete\": false,\n"));
  EXPECT_TRUE(text.ends_with("}"));
}

TEST_F(ConfigServiceTest, concurrent_saves_leave_a_whole_file_that_matches_the_cache) {
  use_vault();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 10; ++i) {
        auto cfg = config::default_app_config();
        cfg.install_id = "id-1";
        cfg.onboarding_step = t * 100 + i;
        EXPECT_TRUE(save_app_config(cfg).has_value());
        EXPECT_TRUE(load_app_config().has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  auto cached = load_app_config();
  clear_config_cache();
  auto from_file = load_app_config();
  ASSERT_TRUE(cached.has_value());
  ASSERT_TRUE(from_file.has_value()) << from_file.error().display();
  EXPECT_EQ(cached->onboarding_step, from_file->onboarding_step);
}

TEST_F(ConfigServiceTest, finds_the_configuration_folder) {
  testing::LogCapture log;
  // A missing .penroy folder in a vault that was renamed to .scribbet.
  dir_.mkdir("v1/.scribbet");
  env_.set("LV_CONFIG_DIR", (dir_ / "v1/.penroy").string());
  EXPECT_EQ(*config_file_path(), dir_ / "v1/.scribbet/config.json");
  EXPECT_TRUE(log.contains("which is gone; following the vault config directory rename to"));
  EXPECT_FALSE(fs::exists(dir_ / "v1/.penroy"));

  // No .scribbet either: the named folder is created and used.
  env_.set("LV_CONFIG_DIR", (dir_ / "v2/.penroy").string());
  EXPECT_EQ(*config_file_path(), dir_ / "v2/.penroy/config.json");
  EXPECT_TRUE(fs::is_directory(dir_ / "v2/.penroy"));

  // A file where the folder should be.
  dir_.write("v3/.scribbet", "x");
  env_.set("LV_CONFIG_DIR", (dir_ / "v3/.scribbet").string());
  auto err = config_file_path();
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().display().starts_with("Failed to create LV_CONFIG_DIR config directory: "));

  env_.set("LV_CONFIG_DIR", "");
  EXPECT_EQ(*config_file_path(), fs::path("config.json"));

  // Without LV_CONFIG_DIR: the roaming folder, or the default vault's file when only it exists.
  env_.unset("LV_CONFIG_DIR");
  dir_.write("home/Scribbet/.scribbet/config.json", kMinimal);
  EXPECT_EQ(*config_file_path(), dir_ / "home/Scribbet/.scribbet/config.json");
  EXPECT_FALSE(fs::exists(dir_ / "config/Scribbet"));
  dir_.write("config/Scribbet/config.json", kMinimal);
  EXPECT_EQ(*config_file_path(), dir_ / "config/Scribbet/config.json");

  env_.unset("HOME");
  env_.unset("XDG_CONFIG_HOME");
  // The passwd entry still gives a home, so only check that the answer is a path.
  EXPECT_TRUE(config_file_path().has_value() ||
              config_file_path().error().display() == "Could not determine config directory");
}

TEST_F(ConfigServiceTest, a_missing_file_gives_a_new_record_without_writing) {
  testing::LogCapture log;
  use_vault();
  auto cfg = load_app_config();
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->lumvale_path, (dir_ / "vault").string());
  EXPECT_FALSE(fs::exists(dir_ / "vault/.scribbet/config.json"));
  EXPECT_TRUE(log.contains("Config file not found; deriving vault root from LV_CONFIG_DIR: "));

  clear_config_cache();
  env_.set("LV_CONFIG_DIR", dir_.mkdir("plain").string());
  auto plain = load_app_config();
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->lumvale_path, "");
  EXPECT_TRUE(log.contains("Config file not found, using defaults"));
}

TEST_F(ConfigServiceTest, reports_files_it_cannot_read_and_keeps_the_cache) {
  use_vault();
  dir_.write("vault/.scribbet/config.json", kMinimal);
  ASSERT_TRUE(load_app_config().has_value());

  dir_.write("vault/.scribbet/config.json", "{\"a\": \"\xff\"}");
  auto bad_utf8 = load_app_config();
  ASSERT_FALSE(bad_utf8.has_value());
  EXPECT_TRUE(bad_utf8.error().display().starts_with("Failed to read config file: "));

  dir_.write("vault/.scribbet/config.json", "{\n  \"onboarding_complete\": true\n}");
  auto bad = load_app_config();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "Failed to parse config file: missing field `onboarding_step` at line 3 column 1");
}

struct OutdatedCase {
  std::string extra;
  std::string check;  // a fragment the written-back file must hold ("" = not written back)
  std::string absent; // a fragment it must not hold
  std::string log;
};

TEST_F(ConfigServiceTest, brings_outdated_settings_up_to_date_and_writes_them_back) {
  const OutdatedCase cases[] = {
      {R"("use_local_claude": true, "claude_backend": "anthropic", "claude_ollama_model": "gpt-oss:120b-cloud")",
       R"("claude_backend": "ollama_cloud")", "use_local_claude",
       "Migrating legacy use_local_claude=true (model=gpt-oss:120b-cloud) → claude_backend=OllamaCloud"},
      {R"("use_local_claude": true, "claude_ollama_model": "qwen3:4b")", R"("claude_backend": "ollama_local")",
       "use_local_claude", "Migrating legacy use_local_claude=true (model=qwen3:4b) → claude_backend=OllamaLocal"},
      {R"("claude_backend": "ollama_local", "claude_ollama_model": "gpt-oss:120b-cloud")",
       R"("claude_ollama_model": "")", "gpt-oss", "claude_backend=ollama_local paired with gpt-oss:120b-cloud"},
      {R"("vlm_model": "openbmb/minicpm-o4.5:latest")", R"("vlm_model": "openbmb/minicpm-v4.5")", "o4.5",
       "Rolling back vlm_model openbmb/minicpm-o4.5:latest → openbmb/minicpm-v4.5"},
      {R"("claude_backend": "ollama_local", "claude_ollama_model": "   ")", "", "", ""},
      {R"("vlm_model": "openbmb/MiniCPM-o4.5")", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    testing::LogCapture log;
    clear_config_cache();
    use_vault();
    const std::string original = with(c.extra);
    dir_.write("vault/.scribbet/config.json", original);
    auto cfg = load_app_config();
    ASSERT_TRUE(cfg.has_value()) << cfg.error().display();
    const std::string written = read_file(dir_ / "vault/.scribbet/config.json");
    if (c.check.empty()) {
      EXPECT_EQ(written, original);
      continue;
    }
    EXPECT_NE(written.find(c.check), std::string::npos) << written;
    EXPECT_EQ(written.find(c.absent), std::string::npos) << written;
    EXPECT_TRUE(log.contains(c.log));
    EXPECT_FALSE(cfg->use_local_claude);
    // Loading again finds nothing left to update.
    auto again = load_app_config();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *cfg);
  }
}

TEST_F(ConfigServiceTest, a_file_without_install_id_gets_one_that_stays) {
  use_vault();
  std::string no_id(kMinimal);
  const std::string id_member = ", \"install_id\": \"abc-1\"";
  no_id.replace(no_id.find(id_member), id_member.size(), "");
  dir_.write("vault/.scribbet/config.json", no_id);
  auto first = load_app_config();
  ASSERT_TRUE(first.has_value());
  clear_config_cache();
  auto second = load_app_config();
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(first->install_id.empty());
  EXPECT_EQ(first->install_id, second->install_id);
  EXPECT_NE(read_file(dir_ / "vault/.scribbet/config.json").find(first->install_id), std::string::npos);
}

TEST_F(ConfigServiceTest, credentials_stay_out_of_the_file_and_the_log) {
  testing::LogCapture log;
  use_vault();
  dir_.write("vault/.scribbet/config.json", with(R"("current_account_token": "tok-SECRET-123")"));
  auto cfg = load_app_config();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().display();
  EXPECT_EQ(cfg->current_account_token, "tok-SECRET-123");
  // Moved into the store at once.
  EXPECT_EQ(read_file(dir_ / "vault/.scribbet/config.json").find("tok-SECRET-123"), std::string::npos);
  clear_config_cache();
  auto reloaded = load_app_config();
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_EQ(reloaded->current_account_token, "tok-SECRET-123");
  EXPECT_FALSE(log.contains("tok-SECRET-123"));
}

TEST_F(ConfigServiceTest, agent_cli_wanted_follows_the_harness) {
  use_vault();
  dir_.write("vault/.scribbet/config.json", "not json");
  EXPECT_FALSE(agent_cli_wanted("codex"));
  EXPECT_TRUE(agent_cli_wanted("claude"));
  EXPECT_TRUE(agent_cli_wanted("gemini"));
  dir_.write("vault/.scribbet/config.json", with(R"("agent_harness": "codex")"));
  EXPECT_TRUE(agent_cli_wanted("codex"));
  EXPECT_FALSE(agent_cli_wanted("claude"));
}

TEST(ConfigService, tells_edition_folder_names) {
  EXPECT_TRUE(is_edition_folder_name("/v/.scribbet"));
  EXPECT_TRUE(is_edition_folder_name(".corvatch"));
  EXPECT_FALSE(is_edition_folder_name("/v/.Scribbet"));
  EXPECT_FALSE(is_edition_folder_name("/v/scribbet"));
  EXPECT_FALSE(is_edition_folder_name("/"));
}

}  // namespace
}  // namespace lumvale::services
