#include "core-lib/services/registry_time_entries.h"

#include "core-lib/services/registry_rebuild_passes.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core-lib/services/config_service.h"
#include "core-lib/services/registry_index.h"
#include "core-lib/services/testing/registry_test.h"
#include "core-lib/services/registry_rebuild.h"
#include "core-lib/services/registry_schema.h"
#include "core/testing/temp_dir.h"
#include "platform/testing/scoped_env.h"

namespace lumvale::services {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kConfigWithIdentity =
    R"({"onboarding_complete": true, "onboarding_step": 3, "selected_assets": [], )"
    R"("photos_permission_granted": false, "full_disk_access_granted": false, "install_id": "abc-1", )"
    R"("identities": [{"id": "me", "display_name": "Me", "created_at": "2024-01-01T00:00:00Z"}]})";

std::string data_json(std::string_view item_type, std::string_view entries) {
  return fmt::format(R"({{"metadata": {{"itemType": {}}}, "entries": [{}]}})", item_type, entries);
}

class TimeEntries : public RegistryTest {
 protected:
  void SetUp() override {
    env_.set("TZ", "UTC");
    ::tzset();
    RegistryTest::SetUp();
  }

  fs::path logs() const { return dir_ / "vault/Notes/parsed-time-logs"; }
  fs::path data_file(std::string_view log, std::string_view content) {
    return dir_.write("vault/Notes/parsed-time-logs/" + std::string(log) + "/data.json", content);
  }
  void exec(std::string_view sql) {
    auto c = index_->lock();
    auto done = c->exec(sql);
    ASSERT_TRUE(done) << done.error().display();
  }
  // The rows of one table as "file_path|item_type|captured_at|identity_id", by path.
  std::vector<std::string> rows(std::string_view table = "registry_items") {
    return RegistryTest::rows(
        fmt::format("SELECT file_path || '|' || item_type || '|' || ifnull(captured_at, 'NULL') || '|' || "
                    "ifnull(identity_id, 'NULL') FROM {} ORDER BY file_path",
                    table));
  }
};

TEST_F(TimeEntries, reads_entries_of_a_data_file_as_rows) {
  const fs::path work = data_file(
      "acme", data_json(R"("timelog")",
                        R"({"ts": 1700000000, "client": "Acme", "project": "Site", "category": "Dev",)"
                        R"( "hours": 2, "text": "built"},)"
                        R"({"ts": 1.5e9, "client": 7, "hours": "2"},)"
                        R"({"ts": 9223372036854775808, "hours": 0.25}, "not an object")"));
  const std::string path = work.string();
  const std::vector<TimeLogRow> expected{
      {1700000000, path + "#entry-0", "Acme", "Site", "Dev", "built", "acme", "time_entry", 2.0},
      {std::nullopt, path + "#entry-1", "", "", "", "", "acme", "time_entry", 0.0},
      {std::nullopt, path + "#entry-2", "", "", "", "", "acme", "time_entry", 0.25},
      {std::nullopt, path + "#entry-3", "", "", "", "", "acme", "time_entry", 0.0},
  };
  EXPECT_EQ(read_time_log_rows(work), expected);

  const fs::path walks = data_file(
      "walks", data_json(R"("breadcrumb")", R"({"ts": 5, "source": "Phone", "source_detail": "Walk",)"
                                            R"( "category": "ignored", "client": "ignored", "hours": 1})"));
  EXPECT_EQ(read_time_log_rows(walks),
            (std::vector<TimeLogRow>{
                {5, walks.string() + "#entry-0", "Phone", "Walk", "", "", "walks", "breadcrumb", 1.0}}));

  struct Case {
    std::string_view name, content;
    std::size_t rows;
  } cases[] = {
      {"broken", "{not json", 0},
      {"no-entries", R"({"metadata": {"itemType": "breadcrumb"}, "entries": {"a": 1}})", 0},
      {"no-metadata", R"({"entries": [{}, {}]})", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_time_log_rows(data_file(c.name, c.content)).size(), c.rows);
  }
}

TEST_F(TimeEntries, reindex_replaces_the_rows_of_one_file_only) {
  const fs::path ab = data_file("a_b", data_json(R"("timelog")", R"({"ts": 1}, {"ts": 2}, {"ts": 3})"));
  const fs::path axb = data_file("axb", R"({"entries": [{"ts": 4}]})");
  auto first = reindex_time_log_entries(*index_, ab);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, 3u);
  ASSERT_TRUE(reindex_time_log_entries(*index_, axb));

  dir_.write("vault/Notes/parsed-time-logs/a_b/data.json",
             data_json(R"("visit")", R"({"ts": 1}, {"ts": 2})"));
  auto second = reindex_time_log_entries(*index_, ab);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(*second, 2u);
  EXPECT_EQ(rows(), (std::vector<std::string>{ab.string() + "#entry-0|visit|1|NULL",
                                              ab.string() + "#entry-1|visit|2|NULL",
                                              axb.string() + "#entry-0|time_entry|4|NULL"}));
  EXPECT_EQ(count("SELECT count(*) FROM registry_items WHERE status = 'done' AND file_mtime IS NULL"), 3);

  // A file that no longer parses fails and leaves its rows alone.
  dir_.write("vault/Notes/parsed-time-logs/a_b/data.json", "{");
  EXPECT_FALSE(reindex_time_log_entries(*index_, ab));
  EXPECT_FALSE(reindex_time_log_entries(*index_, dir_ / "missing/data.json"));
  EXPECT_EQ(rows().size(), 3u);
}

TEST_F(TimeEntries, reindex_takes_the_default_identity_and_drops_full_text_rows_by_rowid) {
  dir_.write("vault/.scribbet/config.json", kConfigWithIdentity);
  clear_config_cache();
  const fs::path file = data_file("acme", data_json(R"("time_entry")", R"({"ts": 1})"));
  ASSERT_TRUE(reindex_time_log_entries(*index_, file));
  EXPECT_EQ(rows(), (std::vector<std::string>{file.string() + "#entry-0|time_entry|1|me"}));

  // A stray full-text row under the entry's rowid goes with the entry; others stay.
  exec("INSERT OR REPLACE INTO index_metadata (key, value) VALUES ('fts_rowid_link', '1')");
  exec(
      "INSERT INTO registry_fts (rowid, file_path, caption) SELECT rowid, file_path, 'stray' FROM "
      "registry_items");
  exec("INSERT INTO registry_fts (rowid, file_path, caption) VALUES (987654, 'other.md', 'kept')");
  ASSERT_TRUE(reindex_time_log_entries(*index_, file));
  EXPECT_EQ(count("SELECT count(*) FROM registry_fts WHERE caption = 'stray'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM registry_fts WHERE rowid = 987654"), 1);
}

TEST_F(TimeEntries, full_rebuild_pass_inserts_every_data_file_into_the_shadow_table) {
  exec(registry_items_table_sql("registry_items_new"));
  std::string many;
  for (int i = 0; i < 98; ++i) many += fmt::format("{}{{\"ts\": {}}}", i ? "," : "", 1000 + i);
  const fs::path big = data_file("big", data_json(R"("timelog")", many));
  const fs::path walks = data_file("walks", data_json(R"("breadcrumb")", R"({"ts": 7}, {"ts": 1.5})"));
  data_file("data/skipped", data_json(R"("timelog")", "{}"));
  dir_.write("vault/Notes/parsed-time-logs/caps/Data.json", data_json(R"("timelog")", "{}"));
  data_file("visit", "{broken");

  std::vector<std::uint32_t> percents;
  std::string last_message;
  auto inserted = index_time_log_files(index_->lock().db(), logs(), [&](std::uint32_t p, std::string_view m) {
    percents.push_back(p);
    last_message = m;
  });
  ASSERT_TRUE(inserted) << inserted.error().display();
  EXPECT_EQ(*inserted, 100u);
  ASSERT_EQ(percents.size(), 100u);
  EXPECT_EQ(percents.front(), 70u);
  EXPECT_EQ(percents.back(), 93u);
  EXPECT_EQ(last_message, "Indexing time entries... 100/100");

  const auto shadow = rows("registry_items_new");
  ASSERT_EQ(shadow.size(), 100u);
  EXPECT_EQ(count("SELECT count(*) FROM registry_items_new WHERE item_type = 'breadcrumb'"), 2);
  EXPECT_EQ(
      count("SELECT file_mtime FROM registry_items_new WHERE file_path = '" + walks.string() + "#entry-1'"),
      0);
  EXPECT_EQ(
      count("SELECT file_mtime FROM registry_items_new WHERE file_path = '" + big.string() + "#entry-5'"),
      1005);
  EXPECT_EQ(count("SELECT count(*) FROM registry_items"), 0);

  // An empty folder reports nothing and inserts nothing.
  exec("DELETE FROM registry_items_new");
  percents.clear();
  auto none = index_time_log_files(index_->lock().db(), dir_.mkdir("empty"),
                                   [&](std::uint32_t p, std::string_view) { percents.push_back(p); });
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_TRUE(percents.empty());
}

TEST_F(TimeEntries, rows_of_the_time_log_pass_are_live_after_a_full_rebuild) {
  data_file("acme", data_json(R"("timelog")", R"({"ts": 1}, {"ts": 2})"));
  auto built = full_rebuild(*index_, {}, standard_rebuild_passes());
  ASSERT_TRUE(built) << built.error().display();
  EXPECT_EQ(*built, 2u);
  EXPECT_EQ(count("SELECT count(*) FROM registry_items WHERE item_type = 'time_entry'"), 2);
}

TEST_F(TimeEntries, listings_name_and_describe_their_items) {
  // 2024-03-05 00:00 UTC is 1709596800.
  exec(
      "INSERT INTO registry_items (file_path, item_type, captured_at, status, time_client, time_project, "
      "time_category, time_hours, time_text, time_log_name) VALUES "
      "('/l/acme/data.json#entry-0', 'time_entry', 1709596800, 'done', 'Acme', '', 'Dev', 1.5, 'built', "
      "'acme'),"
      "('/l/acme/data.json#entry-1', 'time_entry', 1709683199, 'done', NULL, NULL, NULL, NULL, NULL, NULL),"
      "('/l/acme/data.json#entry-2', 'time_entry', 1709683200, 'done', 'Late', 'P', '', 0, NULL, 'acme'),"
      "('/l/acme/data.json#entry-3', 'time_entry', NULL, 'done', '', '', '', 2, NULL, 'acme'),"
      "(NULL, 'time_entry', 1709600000, 'done', NULL, NULL, NULL, NULL, NULL, NULL),"
      "('/l/walks/data.json#entry-0', 'breadcrumb', 1709600000, 'done', 'Phone', 'Walk', '', 0, 'went', "
      "'walks'),"
      "('/l/walks/data.json#entry-1', 'breadcrumb', 1709600001, 'done', NULL, 'Run', '', 1.3, NULL, 'walks'),"
      "('/l/photo.md', 'photo', 1709600000, 'done', NULL, NULL, NULL, NULL, NULL, NULL)");

  auto all = query_time_entry_items(*index_, std::nullopt, std::nullopt);
  ASSERT_TRUE(all) << all.error().display();
  struct Expect {
    std::string id, title, date;
    std::optional<std::string> description;
    std::int64_t timestamp;
  };
  const std::vector<Expect> expected{
      {"time-entry-acme-entry-2", "acme", "2024-03-06", "Late / P / 0.00h", 1709683200000},
      {"time-entry-unknown-entry-1", "Time Entry", "2024-03-05", std::nullopt, 1709683199000},
      {"time-entry-acme-entry-0", "acme", "2024-03-05", "Acme / Dev / 1.50h", 1709596800000},
      {"time-entry-acme-entry-3", "acme", "unknown", "2.00h", 0},
  };
  ASSERT_EQ(all->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    const TimelineItem& item = (*all)[i];
    EXPECT_EQ(item.id, expected[i].id);
    EXPECT_EQ(item.title, expected[i].title);
    EXPECT_EQ(item.date, expected[i].date);
    EXPECT_EQ(item.description, expected[i].description);
    EXPECT_EQ(item.timestamp, expected[i].timestamp);
    EXPECT_EQ(item.type, "time_entry");
    EXPECT_EQ(item.status, "done");
    EXPECT_TRUE(item.processed);
    EXPECT_EQ(item.life_domains, std::vector<std::string>{"Career"});
  }
  EXPECT_EQ((*all)[2].transcription, "built");

  struct Range {
    std::optional<std::string> first, last;
    std::vector<std::string> ids;
  } ranges[] = {
      {"2024-03-05", "2024-03-05", {"time-entry-unknown-entry-1", "time-entry-acme-entry-0"}},
      {"2024-3-6", std::nullopt, {"time-entry-acme-entry-2"}},
      {"2024-3-5x", "2024-03-05", {"time-entry-unknown-entry-1", "time-entry-acme-entry-0"}},
  };
  for (const auto& r : ranges) {
    SCOPED_TRACE(r.first.value_or("-"));
    auto items = query_time_entry_items(*index_, r.first, r.last);
    ASSERT_TRUE(items);
    std::vector<std::string> ids;
    for (const auto& item : *items) ids.push_back(item.id);
    EXPECT_EQ(ids, r.ids);
  }

  auto crumbs = query_breadcrumb_items(*index_, "2024-03-05", "2024-03-05");
  ASSERT_TRUE(crumbs) << crumbs.error().display();
  ASSERT_EQ(crumbs->size(), 2u);
  EXPECT_EQ((*crumbs)[0].id, "breadcrumb-walks-entry-1");
  EXPECT_EQ((*crumbs)[0].title, "Breadcrumb");
  EXPECT_EQ((*crumbs)[0].description, "Run / 1.3h");
  EXPECT_EQ((*crumbs)[1].title, "Phone");
  EXPECT_EQ((*crumbs)[1].description, "Walk");
  EXPECT_EQ((*crumbs)[1].transcription, "went");
  EXPECT_EQ((*crumbs)[1].type, "breadcrumb");
  EXPECT_FALSE((*crumbs)[1].life_domains);
}

}  // namespace
}  // namespace lumvale::services
