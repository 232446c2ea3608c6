#include "core-lib/utils/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core-lib/services/config_service.h"
#include "core/testing/log_capture.h"
#include "platform/testing/scoped_env.h"
#include "core/testing/temp_dir.h"

namespace lumvale::utils {
namespace {

namespace fs = std::filesystem;

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"LV_CONFIG_DIR", "DBUS_SESSION_BUS_ADDRESS"}) env_.unset(v);
    env_.set("HOME", (dir_ / "home").string());
    env_.set("XDG_CONFIG_HOME", (dir_ / "config").string());
    env_.set("XDG_DATA_HOME", (dir_ / "data").string());
    env_.set("XDG_CACHE_HOME", (dir_ / "cache").string());
    env_.set("XDG_STATE_HOME", (dir_ / "state").string());
    services::clear_config_cache();
  }
  void TearDown() override { services::clear_config_cache(); }

  void save(const config::AppConfig& c) { ASSERT_TRUE(services::save_app_config(c).has_value()); }

  testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
};

TEST_F(PathsTest, application_folders_live_under_the_user_folders) {
  EXPECT_EQ(app_cache_dir(), dir_ / "cache/Scribbet");
  EXPECT_EQ(logs_folder(), dir_ / "state/Scribbet/Logs");
  EXPECT_EQ(home_dir_string(), (dir_ / "home").string());
}

TEST_F(PathsTest, the_per_vault_state_folder_is_keyed_on_the_vault_root) {
  // No configuration, no LV_CONFIG_DIR: the cache folder itself, created.
  EXPECT_EQ(vault_cache_dir(), dir_ / "cache/Scribbet");
  EXPECT_TRUE(fs::is_directory(dir_ / "cache/Scribbet"));

  auto c = config::default_app_config();
  c.lumvale_path = (dir_ / "home/My Vault").string();
  save(c);
  const std::string key = (dir_ / "home/My Vault").string();
  std::string expected_name = key.substr(0);
  std::replace(expected_name.begin(), expected_name.end(), '/', '_');
  EXPECT_EQ(vault_cache_dir(), dir_ / "cache/Scribbet/vaults" / expected_name);
  EXPECT_TRUE(fs::is_directory(vault_cache_dir()));
  EXPECT_EQ(agent_cwd_dir(), vault_cache_dir() / "agent-cwd");
  EXPECT_TRUE(fs::is_directory(agent_cwd_dir()));
}

TEST_F(PathsTest, without_a_vault_root_the_folder_is_keyed_on_lv_config_dir) {
  testing::LogCapture log;
  const fs::path cfg = dir_.mkdir("cfg");
  env_.set("LV_CONFIG_DIR", cfg.string());
  std::string name = cfg.string();
  std::replace(name.begin(), name.end(), '/', '_');
  EXPECT_EQ(vault_cache_dir(), dir_ / "cache/Scribbet/vaults" / name);
  EXPECT_TRUE(log.contains("vault root unresolved for LV_CONFIG_DIR=" + cfg.string() +
                           "; keying the cache                  on the config directory"));
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(PathsTest, the_state_folder_is_private_whether_it_is_new_or_left_open_by_an_older_version) {
  const mode_t old_umask = ::umask(022);
  auto c = config::default_app_config();
  c.lumvale_path = (dir_ / "home/Vault").string();
  save(c);

  // New: every folder made on the way is 0700, whatever the umask lets through.
  const fs::path state = vault_cache_dir();
  for (const fs::path& folder : {dir_ / "cache", dir_ / "cache/Scribbet", dir_ / "cache/Scribbet/vaults", state}) {
    SCOPED_TRACE(folder.string());
    EXPECT_EQ(mode_of(folder), 0700u);
  }

  // Left open: ours from the application folder down are tightened, keeping the owner's
  // own bits; what lies above the application folder is not ours to change.
  fs::permissions(dir_ / "cache", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  for (const fs::path& folder : {dir_ / "cache/Scribbet", dir_ / "cache/Scribbet/vaults", state})
    fs::permissions(folder, fs::perms::all);
  EXPECT_EQ(vault_cache_dir(), state);
  EXPECT_EQ(mode_of(dir_ / "cache"), 0750u);
  for (const fs::path& folder : {dir_ / "cache/Scribbet", dir_ / "cache/Scribbet/vaults", state}) {
    SCOPED_TRACE(folder.string());
    EXPECT_EQ(mode_of(folder), 0700u);
  }
  ::umask(old_umask);
}

TEST_F(PathsTest, identity_folders) {
  config::AppConfig c;
  c.identities.push_back(config::Identity{"ann", "Ann", "t", false, std::nullopt});
  EXPECT_EQ(get_current_identity_folder(c, "pc", '/'), std::nullopt);
  c.active_identity_id = "ann";
  const std::string device = device_name_from_host("Ann's-PC.local");
  EXPECT_EQ(device, "ann-s-pc");
  EXPECT_EQ(get_current_identity_folder(c, device, '/'), "ann/local/ann-s-pc");
  config::CloudSource icloud;
  icloud.identity_id = "ann";
  icloud.provider = "icloud";
  c.cloud_sources.push_back(icloud);
  EXPECT_EQ(get_current_identity_folder(c, device, '/'), "ann/cloud/icloud");
  EXPECT_EQ(device_name_from_host("!!!"), "unknown-mac");

  // The voice folders of the active identity, as saved.
  c.cloud_sources.clear();
  save(c);
  const fs::path base = dir_.mkdir("reg");
  EXPECT_TRUE(identity_voice_dirs(base).empty());
  dir_.mkdir("reg/ann/local/" + device_name() + "/voice");
  dir_.mkdir("reg/ann/local/" + device_name() + "/media");
  EXPECT_EQ(identity_voice_dirs(base), std::vector<fs::path>{base / "ann/local" / device_name() / "voice"});
  EXPECT_EQ(identity_media_dirs(base), std::vector<fs::path>{base / "ann/local" / device_name() / "media"});
}

TEST_F(PathsTest, dated_paths_use_the_utc_date) {
  testing::LogCapture log;
  EXPECT_EQ(dated_voice_file_path("/b", "2025-03-01T23:30:00-05:00", "memo"), fs::path("/b/voice/2025/03/02/memo.md"));
  EXPECT_EQ(dated_media_path("/b", "ann/local/pc", "2025-03-01T10:00:00Z", "m"),
            fs::path("/b/ann/local/pc/voice/2025/03/01/m.md"));
  EXPECT_EQ(dated_identity_media_path("/b", "ann", "2025-03-01T10:00:00+00:00", "m"),
            fs::path("/b/ann/media/2025/03/01/m.md"));
  fs::path today = dated_voice_file_path("/b", "yesterday", "memo");
  EXPECT_TRUE(log.contains("Failed to parse date 'yesterday', using current date"));
  EXPECT_EQ(today.filename(), "memo.md");

  const std::int64_t march2_noon = 1740916800;  // 2025-03-02T12:00:00Z
  EXPECT_TRUE(path_has_date_folders("x/2025/03/02/memo.md", march2_noon));
  EXPECT_FALSE(path_has_date_folders("x\\2025\\03\\02\\memo.md", march2_noon));
  EXPECT_FALSE(path_has_date_folders("x/2025/03/02/memo.md", std::nullopt));
}

TEST_F(PathsTest, renames_the_earlier_edition_folder_once) {
  testing::LogCapture log;
  const fs::path only_old = dir_.mkdir("v1/.lumvale");
  run_vault_config_folder_migration(dir_ / "v1");
  EXPECT_TRUE(fs::is_directory(dir_ / "v1/.scribbet"));
  EXPECT_FALSE(fs::exists(only_old));
  EXPECT_TRUE(log.contains("Migrated vault config directory"));

  dir_.mkdir("v2/.lumvale");
  dir_.mkdir("v2/.scribbet");
  EXPECT_EQ(migrate_vault_config_folder(dir_ / "v2").value(), std::nullopt);
  EXPECT_TRUE(log.contains("has BOTH .lumvale and .scribbet — leaving both alone."));

  dir_.mkdir("v3/.lumvale");
  dir_.write("v3/.scribbet", "file");
  EXPECT_EQ(migrate_vault_config_folder(dir_ / "v3").value(), std::nullopt);
  EXPECT_TRUE(fs::is_directory(dir_ / "v3/.lumvale"));
}

TEST_F(PathsTest, small_helpers) {
  const fs::path bin = dir_.mkdir("bin");
  dir_.write("bin/tmux.exe", "");
  dir_.write("bin/termwick.exe", "");
  dir_.write("bin/ffmpeg", "");
  EXPECT_EQ(executable_name_candidates(bin, "tmux"), bin / "termwick.exe");
  EXPECT_EQ(executable_name_candidates(bin, "ffmpeg"), bin / "ffmpeg");
  EXPECT_EQ(executable_name_candidates(bin, "murmel"), std::nullopt);

  auto cache = parse_uuid_cache(R"({"updated_at": "t", "uuids": ["ABC", "DEF"]})");
  ASSERT_TRUE(cache.has_value());
  EXPECT_EQ(uuid_cache_contains(*cache, "ABC/L0/001", std::nullopt), true);
  EXPECT_EQ(uuid_cache_contains(*cache, std::nullopt, "XYZ"), false);
  EXPECT_EQ(uuid_cache_contains(*cache, std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(uuid_cache_contains(PhotoKitUuidCache{}, "ABC", std::nullopt), false);
  EXPECT_EQ(uuid_cache_path(), dir_ / "data/org.pelmora.scribbet/photokit/uuid-cache.json");

  EXPECT_FALSE(question_note_in_scope("/v/bob/questions/q.md", std::set<std::string>{"ann"}));
  EXPECT_TRUE(question_note_in_scope("/v/ann/questions/q.md", std::set<std::string>{"ann"}));
  EXPECT_TRUE(question_note_in_scope("/v/bob/questions/q.md", std::nullopt));
  EXPECT_TRUE(question_note_in_scope("/v/bob/notes/q.md", std::set<std::string>{"ann"}));
}

TEST_F(PathsTest, lists_markdown_notes_below_a_folder) {
  dir_.write("notes/a.md", "");
  dir_.write("notes/sub/b.md", "");
  dir_.write("notes/sub/c.MD", "");
  dir_.write("notes/d.txt", "");
  auto files = list_markdown_files(dir_ / "notes");
  ASSERT_TRUE(files.has_value());
  std::sort(files->begin(), files->end());
  EXPECT_EQ(*files, (std::vector<fs::path>{dir_ / "notes/a.md", dir_ / "notes/sub/b.md"}));
  EXPECT_TRUE(list_markdown_files(dir_ / "missing").value().empty());
}

}  // namespace
}  // namespace lumvale::utils
