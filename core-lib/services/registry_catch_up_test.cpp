#include "core-lib/services/registry_catch_up.h"

#include <gtest/gtest.h>

#include "core-lib/services/testing/registry_test.h"

#include <chrono>
#include <string>

#include "core-lib/services/config_service.h"
#include "core-lib/services/registry_index.h"
#include "core/testing/temp_dir.h"
#include "platform/testing/scoped_env.h"

namespace lumvale::services {
namespace {

namespace fs = std::filesystem;

class RegistryCatchUp : public RegistryTest {
 protected:

  // Notes get distinct past modification times, so an edit is always seen as one.
  fs::path note(std::string_view rel, std::string_view fields, int minutes_ago = 60) {
    auto p = dir_.write("vault/Registry/" + std::string(rel), "---\nstatus: done\n" + std::string(fields) + "---\n");
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(minutes_ago));
    return p;
  }

};

TEST_F(RegistryCatchUp, reindexes_new_and_changed_notes_with_one_full_text_row_each) {
  const auto photo = note("ann/photos/2024/a.md", "caption: a red kite\n");
  const auto memo = note("ann/voice/2024/b.md", "transcription: call the plumber\n");
  note("ann/media/c.md", "media_type: video\nocr_text: EXIT\n");
  auto first = run_incremental_update(*index_, {});
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, 3u);

  note("ann/photos/2024/a.md", "caption: a grey heron\n", 5);  // edit
  fs::remove(memo);                                            // delete
  ASSERT_TRUE(delete_registry_item(*index_, memo));
  note("ann/photos/2024/d.md", "caption: a heron again\n");  // addition

  std::vector<std::pair<std::uint32_t, std::string>> reports;
  auto second = run_incremental_update(*index_, [&](std::uint32_t p, std::string_view m) { reports.emplace_back(p, m); });
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(*second, 2u);
  EXPECT_EQ(reports.back(), (std::pair<std::uint32_t, std::string>{100, "Incremental update: 2 files re-indexed"}));

  EXPECT_EQ(count("SELECT count(*) FROM registry_items"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM registry_fts"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM registry_fts f JOIN registry_items i ON i.rowid = f.rowid "
                  "AND i.file_path = f.file_path"),
            3);
  EXPECT_EQ(count("SELECT count(*) FROM registry_fts WHERE registry_fts MATCH 'heron'"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM registry_fts WHERE registry_fts MATCH 'kite'"), 0);
  (void)photo;

  auto third = run_incremental_update(*index_, {});
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, 0u);
}

TEST_F(RegistryCatchUp, a_failing_note_is_skipped_and_the_rest_are_written) {
  note("ann/photos/a.md", "caption: fine\n");
  dir_.write("vault/Registry/ann/photos/bad.md", "---\nstatus: [broken\n---\n");
  auto n = incremental_update(*index_, {});
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(count("SELECT count(*) FROM registry_items"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM registry_fts"), 1);
}

TEST_F(RegistryCatchUp, skips_while_a_full_rebuild_runs) {
  note("ann/photos/a.md", "caption: fine\n");
  index_->full_build_running().store(true);
  auto n = run_incremental_update(*index_, {});
  index_->full_build_running().store(false);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(count("SELECT count(*) FROM registry_items"), 0);
}

}  // namespace
}  // namespace lumvale::services
