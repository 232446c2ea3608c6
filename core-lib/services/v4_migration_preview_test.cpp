#include "core-lib/services/v4_migration_preview.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core-lib/services/config_service.h"
#include "core/testing/temp_dir.h"
#include "platform/testing/scoped_env.h"

namespace lumvale::services {
namespace {

namespace fs = std::filesystem;

class V4PreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unset("DBUS_SESSION_BUS_ADDRESS");
    env_.set("HOME", (dir_ / "home").string());
    env_.set("XDG_DATA_HOME", (dir_ / "data").string());
    env_.set("XDG_CACHE_HOME", (dir_ / "cache").string());
    env_.set("LV_CONFIG_DIR", dir_.mkdir("vault/.scribbet").string());
    clear_config_cache();
    config_ = config::default_app_config();
    config_.lumvale_path = (dir_ / "vault").string();
  }
  void TearDown() override { clear_config_cache(); }

  void save() { ASSERT_TRUE(save_app_config(config_).has_value()); }
  void notes(const std::string& folder, int count, const std::string& text = "---\nstatus: done\n---\n") {
    for (int i = 0; i < count; ++i) dir_.write("vault/Registry/" + folder + "/n" + std::to_string(i) + ".md", text);
  }

  testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
  config::AppConfig config_;
};

TEST_F(V4PreviewTest, nothing_to_move_in_an_identity_layout) {
  config_.identities.push_back({"ann", "Ann", "t", true, std::nullopt});
  save();
  for (auto f : {"personal/local/pc/voice", "time", "media", "breadcrumbs", "parsed-time-logs"}) dir_.mkdir(std::string("vault/Registry/") + f);
  auto p = build_v4_migration_preview();
  ASSERT_TRUE(p.has_value()) << p.error().display();
  EXPECT_FALSE(p->needs_migration);
  EXPECT_TRUE(p->old_folders.empty() && p->legacy_dirs.empty());
  EXPECT_EQ(p->identity_id, "");
  EXPECT_TRUE(p->identity_exists);
  EXPECT_FALSE(registry_has_legacy_layout(dir_ / "vault/Registry"));

  // A completed move does not read the registry at all.
  config_.completed_migrations = {"v4_identity_source_model"};
  config_.active_identity_id = "ann";
  save();
  notes("voice", 3);
  p = build_v4_migration_preview();
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->needs_migration);
  EXPECT_TRUE(p->legacy_dirs.empty());
  EXPECT_EQ(p->identity_id, "ann");
  EXPECT_EQ(p->identity_display_name, "Ann");
}

TEST_F(V4PreviewTest, lists_loose_and_old_folders_with_how_far_they_were_processed) {
  save();
  notes("voice", 3);
  dir_.mkdir("vault/Registry/photos");  // empty: left out
  dir_.mkdir("vault/Registry/0a1b2c3d");
  // An account folder: 10 voice notes, 4 transcribed within their first ten lines and
  // one more whose done-line is the eleventh.
  std::string early = "---\nstatus: done\naudio_status: done\n---\n";
  std::string late = "---\n" + std::string(9, 'x') + "\n";
  for (int i = 0; i < 8; ++i) late += "k" + std::to_string(i) + ": v\n";
  late += "audio_status: done\n---\n";
  notes("acct/voice/2024", 4, early);
  for (int i = 0; i < 6; ++i)
    dir_.write("vault/Registry/acct/voice/2023/m" + std::to_string(i) + ".md", i == 0 ? late : "---\nstatus: pending\n---\n");
  // 500 photo notes; the newest folder holds 250, 50 of them captioned.
  notes("acct/photos/2023-a", 250, "---\nstatus: done\n---\n");
  for (int i = 0; i < 250; ++i)
    dir_.write(fmt::format("vault/Registry/acct/photos/2024-b/p{:03}.md", i),
               i < 50 ? "---\ncaption: a dog\n---\n" : "---\nstatus: done\n---\n");

  auto p = build_v4_migration_preview();
  ASSERT_TRUE(p.has_value()) << p.error().display();
  EXPECT_TRUE(p->needs_migration);
  ASSERT_EQ(p->legacy_dirs.size(), 1u);
  EXPECT_EQ(p->legacy_dirs[0], (LegacyDirInfo{"voice", 3}));
  ASSERT_EQ(p->old_folders.size(), 2u);
  for (const auto& f : p->old_folders) {
    SCOPED_TRACE(f.name);
    if (f.name == "0a1b2c3d") {
      EXPECT_EQ(f, (OldFolderInfo{"0a1b2c3d"}));
    } else {
      EXPECT_EQ(f.voice_count, 10u);
      EXPECT_EQ(f.voice_transcribed_pct, 40);
      EXPECT_EQ(f.photo_count, 500u);
      EXPECT_EQ(f.captioned_pct, 25);
      EXPECT_EQ(f.enrichment_score, (40 * 40 + 35 * 25) / 100);
    }
  }
  // The richer folder is recommended.
  EXPECT_EQ(p->old_folders[p->recommended_primary_idx].name, "acct");
  EXPECT_EQ(p->identity_id, "personal");
  EXPECT_EQ(p->identity_display_name, "Personal");
  EXPECT_TRUE(registry_has_legacy_layout(dir_ / "vault/Registry"));

  auto json = v4_migration_preview_to_json(*p);
  EXPECT_EQ(json.begin().key(), "needs_migration");
  EXPECT_EQ(json["legacy_dirs"][0].dump(), R"({"name":"voice","file_count":3})");
}

TEST_F(V4PreviewTest, ties_recommend_the_later_folder) {
  save();
  for (auto name : {"aaaaaaa1", "aaaaaaa2", "aaaaaaa3"}) dir_.mkdir(std::string("vault/Registry/") + name);
  auto p = build_v4_migration_preview();
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->old_folders.size(), 3u);
  EXPECT_EQ(p->recommended_primary_idx, 2u);  // all score 0: the last one listed
}

}  // namespace
}  // namespace lumvale::services
