#include "core-lib/services/path_guard.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core-lib/services/config_service.h"
#include "core-lib/utils/paths.h"
#include "platform/testing/scoped_env.h"
#include "core/testing/temp_dir.h"

namespace lumvale::services {
namespace {

namespace fs = std::filesystem;

class PathGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"LV_CONFIG_DIR", "DBUS_SESSION_BUS_ADDRESS", "LV_UNATTENDED_SESSION"}) env_.unset(v);
    home_ = dir_.mkdir("home");
    env_.set("HOME", home_.string());
    env_.set("XDG_CONFIG_HOME", (dir_ / "config").string());
    env_.set("XDG_DATA_HOME", (dir_ / "data").string());
    env_.set("XDG_CACHE_HOME", (dir_ / "cache").string());
    env_.set("XDG_STATE_HOME", (dir_ / "state").string());
    env_.set("TMPDIR", dir_.mkdir("tmp").string());
    vault_ = dir_.mkdir("vault");
    clear_config_cache();
  }
  void TearDown() override { clear_config_cache(); }

  config::AppConfig base_config() {
    auto c = config::default_app_config();
    c.lumvale_path = vault_.string();
    return c;
  }
  void save(const config::AppConfig& c) { ASSERT_TRUE(save_app_config(c).has_value()); }
  void map(std::string_view name, std::string_view shared) {
    dir_.write("vault/Notes/orbatch/maps/" + std::string(name) + "/map.md",
               "---\ntitle: x\nshared: " + std::string(shared) + "\n---\nbody\n");
  }
  bool allows(const PathGuard& g, const std::string& entry) {
    return std::find(g.allowed.begin(), g.allowed.end(), entry) != g.allowed.end();
  }

  testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
  fs::path home_, vault_;
};

TEST_F(PathGuardTest, gathers_the_places_that_belong_to_the_system_and_the_person) {
  auto c = base_config();
  c.lumvale_path = " " + vault_.string() + " ";
  c.notes_path_override = "";
  c.registry_path_override = "   ";
  c.media_path_override = "/media/photos";
  c.journal_path = "/journal";
  config::DeviceSource disk;
  disk.partitions = {config::Partition{"main", "/mnt/disk", std::nullopt}, config::Partition{"b", std::nullopt, {}}};
  c.device_sources.push_back(disk);
  save(c);
  PathGuard g = build_path_guard();
  const std::vector<std::string> expected = {
      " " + vault_.string() + " ",
      "/media/photos",
      "/journal",
      "/mnt/disk",
      utils::logs_folder().string(),
      utils::app_cache_dir().string(),
      utils::vault_cache_dir().string(),
      utils::agent_cwd_dir().string(),
      (dir_ / "tmp").string(),
      (dir_ / "config/Scribbet").string(),
  };
  EXPECT_EQ(g.allowed, expected);
  EXPECT_EQ(g.home, home_.string());
  EXPECT_FALSE(g.unattended);
  EXPECT_FALSE(g.windows_paths);
}

TEST_F(PathGuardTest, an_unreadable_configuration_still_gives_the_own_folders) {
  dir_.write("config/Scribbet/config.json", "{ not json");
  PathGuard g = build_path_guard();
  EXPECT_EQ(g.allowed.size(), 6u);
  EXPECT_TRUE(allows(g, (dir_ / "config/Scribbet").string()));
}

TEST_F(PathGuardTest, map_shared_folders_never_open_private_folders_the_home_or_the_root) {
  dir_.mkdir("home/Documents/Clients");
  dir_.mkdir("elsewhere");
  fs::create_directory_symlink(home_ / "Documents", dir_ / "sneaky");
  save(base_config());
  const std::string elsewhere = (dir_ / "elsewhere").string();
  map("a", "[\"~/Documents/Clients\", \"~\", \"" + elsewhere + "\", relative/folder, /, " + dir_.path().string() +
               ", " + (dir_ / "sneaky").string() + "]");
  map("b", "[" + elsewhere + ", ~/Work]");
  PathGuard g = build_path_guard();
  std::vector<std::string> from_maps(g.allowed.begin() + 7, g.allowed.end());  // after the main folder and the six own folders
  std::sort(from_maps.begin(), from_maps.end());
  std::vector<std::string> expected = {elsewhere, elsewhere, home_.string() + "/Work"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(from_maps, expected);
}

TEST_F(PathGuardTest, unattended_follows_the_environment) {
  env_.set("LV_UNATTENDED_SESSION", "");
  EXPECT_FALSE(build_path_guard().unattended);
  env_.set("LV_UNATTENDED_SESSION", "1");
  EXPECT_TRUE(build_path_guard().unattended);
}

TEST_F(PathGuardTest, refuses_paths_outside_the_allowed_places) {
  save(base_config());
  dir_.mkdir("home/Documents");
  dir_.mkdir("home/Documents2");
  fs::create_directory_symlink(home_ / "Documents", vault_ / "docs-link");
  struct Case {
    std::string path;
    bool unattended;
    std::string refusal;  // "" = allowed; else the start of the refusal after the line break
  };
  const Case cases[] = {
      {"relative/x", false, "Refused: `relative/x` is not an absolute path."},
      {vault_.string() + "/Notes/a.md", true, ""},
      {vault_.string() + "/../vault/x", true, ""},
      {"/opt/elsewhere", true, "Refused: `/opt/elsewhere` is outside the vault, and this session runs with nobody"},
      {"/opt/elsewhere", false, ""},
      {home_.string() + "/Documents/tax.pdf", false, "Refused: `" + home_.string() + "/Documents/tax.pdf` is one of"},
      {home_.string() + "/Documents2/x", false, ""},
      {home_.string(), false, "Refused: `" + home_.string() + "` contains the person's private folders"},
      {vault_.string() + "/docs-link/tax.pdf", false, "Refused: `" + vault_.string() + "/docs-link/tax.pdf` is one of"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.unattended)
      env_.set("LV_UNATTENDED_SESSION", "1");
    else
      env_.unset("LV_UNATTENDED_SESSION");
    auto refusal = refuse_guarded_path(c.path);
    if (c.refusal.empty()) {
      EXPECT_EQ(refusal, std::nullopt);
    } else {
      ASSERT_TRUE(refusal.has_value());
      EXPECT_TRUE(refusal->starts_with("\n" + c.refusal)) << *refusal;
    }
  }
}

TEST(GuardPaths, normal_forms) {
  struct Case {
    std::string path;
    bool windows;
    std::optional<std::string> normal;
  };
  const Case cases[] = {
      {"/a/./b/../c/", false, "/a/c"},
      {"/", false, "/"},
      {"/..", false, "/"},
      {"a/b", false, std::nullopt},
      {"", false, std::nullopt},
      {"C:\\Users\\Ann\\..\\Bob", true, "c:/users/bob"},
      {"C:relative", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(normalize_guard_path(c.path, c.windows), c.normal);
  }
  EXPECT_TRUE(path_within("/a/b", "/a/"));
  EXPECT_TRUE(path_within("/a", "/a"));
  EXPECT_FALSE(path_within("/ab", "/a"));
  EXPECT_TRUE(path_within("/anything", "/"));
}

}  // namespace
}  // namespace lumvale::services
