#include "core-lib/services/registry_rebuild.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core-lib/services/config_service.h"
#include "core-lib/services/registry_catch_up.h"
#include "core-lib/services/registry_index.h"
#include "core-lib/services/testing/registry_test.h"
#include "core/testing/temp_dir.h"
#include "platform/testing/scoped_env.h"

namespace lumvale::services {
namespace {

namespace fs = std::filesystem;

class RegistryRebuild : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    // A photo, a voice memo, a media video, and notes without searchable text.
    note("ann/photos/2024/a.md", "caption: a red kite\nphoto_uuid: P1\n");
    note("ann/voice/2024/b.md", "transcription: call the plumber\nvoice_source: app_recorded\n");
    note("ann/media/c.md", "media_type: video\nocr_text: EXIT\n");
    note("ann/media/d.md", "media_type: audio\ncaption: ''\n");
    for (int i = 0; i < 40; ++i) note("bob/photos/p" + std::to_string(i) + ".md", "caption: gull number " + std::to_string(i) + "\n");
  }
};

constexpr std::string_view kIndexNames =
    "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'registry_items' AND sql IS NOT NULL "
    "ORDER BY name";

TEST_F(RegistryRebuild, gives_the_rows_the_catch_up_gives_with_every_index_and_linked_full_text_rows) {
  ASSERT_TRUE(incremental_update(*index_, {}));
  const auto indexes_before = rows(kIndexNames);
  ASSERT_GE(indexes_before.size(), 17u);
  // Every column but the two the single-row writer leaves to others by design.
  std::string columns;
  for (const auto& c : rows("SELECT name FROM pragma_table_info('registry_items') "
                               "WHERE name NOT IN ('indexed_at', 'transcript_only')"))
    columns += (columns.empty() ? "" : ", ") + c;
  {
    auto c = index_->lock();
    ASSERT_TRUE(c->exec("CREATE TABLE caught_up AS SELECT * FROM registry_items; "
                        "CREATE TABLE caught_up_fts AS SELECT file_path, caption, transcription, ocr_text FROM registry_fts"));
  }

  std::vector<std::uint32_t> percents;
  index_->needs_full_rebuild_flag().store(true);
  auto rows = run_full_rebuild(*index_, [&](std::uint32_t p, std::string_view) { percents.push_back(p); });
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_EQ(*rows, 44u);
  EXPECT_FALSE(index_->needs_full_rebuild_flag().load());
  EXPECT_EQ(percents.back(), 100u);

  for (const auto& diff : {"SELECT count(*) FROM (SELECT " + columns + " FROM caught_up EXCEPT SELECT " + columns +
                               " FROM registry_items)",
                           "SELECT count(*) FROM (SELECT " + columns + " FROM registry_items EXCEPT SELECT " + columns +
                               " FROM caught_up)",
                           std::string("SELECT count(*) FROM (SELECT * FROM caught_up_fts EXCEPT SELECT file_path, "
                                       "caption, transcription, ocr_text FROM registry_fts)")}) {
    SCOPED_TRACE(diff);
    EXPECT_EQ(count(diff), 0);
  }
  EXPECT_EQ(count("SELECT count(*) FROM registry_fts"), count("SELECT count(*) FROM caught_up_fts"));
  EXPECT_EQ(count("SELECT count(*) FROM registry_fts f JOIN registry_items i ON i.rowid = f.rowid "
                  "AND i.file_path = f.file_path"),
            count("SELECT count(*) FROM registry_fts"));
  EXPECT_EQ(this->rows(kIndexNames), indexes_before);
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE name = 'registry_items_new'"), 0);
  EXPECT_EQ(this->rows("SELECT value FROM index_metadata WHERE key = 'schema_version'"), std::vector<std::string>{"20"});
}

TEST_F(RegistryRebuild, a_reader_on_another_connection_never_sees_a_missing_or_empty_index) {
  ASSERT_TRUE(run_full_rebuild(*index_, {}));
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::string> faults;
  std::thread reader([&] {
    auto db = utils::Database::open(db_path(), SQLITE_OPEN_READONLY);
    if (!db || !db->set_busy_timeout(std::chrono::seconds(5))) {
      faults.push_back("open failed");
      return;
    }
    while (!stop.load()) {
      for (std::string_view sql : {"SELECT count(*) FROM registry_items",
                                   "SELECT count(*) FROM registry_fts WHERE registry_fts MATCH 'gull'"}) {
        auto q = db->prepare(sql);
        if (!q) {
          faults.push_back(q.error().display());
          continue;
        }
        auto step = q->step();
        if (!step) faults.push_back(step.error().display());
        else if (*step != utils::Statement::Step::row || q->column_int64(0) == 0)
          faults.push_back(std::string(sql) + " gave no rows");
      }
      reads.fetch_add(1);
    }
  });
  for (int i = 0; i < 5; ++i) {
    auto rows = run_full_rebuild(*index_, {});
    EXPECT_TRUE(rows) << rows.error().display();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (reads.load() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop.store(true);
  reader.join();
  EXPECT_GE(reads.load(), 3);
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults.front();
}

TEST_F(RegistryRebuild, a_failure_before_the_swap_leaves_the_old_index_in_place) {
  ASSERT_TRUE(run_full_rebuild(*index_, {}));
  note("ann/photos/2024/new.md", "caption: not yet\n");
  dir_.mkdir("vault/Notes/parsed-time-logs");
  RebuildPasses passes;
  passes.time_logs = [](utils::Database&, const fs::path&, const IndexProgress&) -> Result<std::uint64_t> {
    return fail("time logs unreadable");
  };
  auto rows = run_full_rebuild(*index_, {}, passes);
  ASSERT_FALSE(rows);
  EXPECT_FALSE(index_->full_build_running().load());
  EXPECT_EQ(count("SELECT count(*) FROM registry_items"), 44);
  EXPECT_EQ(count("SELECT count(*) FROM registry_fts WHERE registry_fts MATCH 'gull'"), 40);
  EXPECT_EQ(count("SELECT count(*) FROM registry_items_new"), 45);  // left for the next rebuild to drop
  EXPECT_EQ(count("PRAGMA synchronous"), 1);                         // NORMAL again

  passes.time_logs = [](utils::Database& db, const fs::path&, const IndexProgress&) -> Result<std::uint64_t> {
    LV_RETURN_IF_ERROR(db.exec("INSERT INTO registry_items_new (file_path, item_type) VALUES ('t#entry-0', 'time_entry')"), "");
    return 1;
  };
  rows = run_full_rebuild(*index_, {}, passes);
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_EQ(*rows, 46u);
  EXPECT_EQ(count("SELECT count(*) FROM registry_items WHERE item_type = 'time_entry'"), 1);
}

}  // namespace
}  // namespace lumvale::services
