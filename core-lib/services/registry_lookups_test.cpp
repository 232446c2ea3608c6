#include "core-lib/services/registry_lookups.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core-lib/services/config_service.h"
#include "core-lib/services/registry_index.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"
#include "platform/testing/scoped_env.h"

namespace lumvale::services {
namespace {

using List = std::optional<std::vector<std::string>>;

class RegistryLookupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
      env_.set(v, (dir_ / "home").string());
    env_.set("LV_CONFIG_DIR", dir_.mkdir("vault/.scribbet").string());
    set_zone("UTC0");
    clear_config_cache();
    auto opened = open_registry_index(dir_ / "state/registry_index.sqlite", dir_ / "vault/Registry");
    ASSERT_TRUE(opened) << opened.error().display();
    index_ = *opened;
  }
  void TearDown() override { clear_config_cache(); }

  void set_zone(const std::string& tz) {
    env_.set("TZ", tz);
    ::tzset();
  }

  void sql(const std::string& text) {
    auto connection = index_->lock();
    auto done = connection->exec(text);
    ASSERT_TRUE(done) << done.error().display();
  }

  std::vector<std::string> paths(const std::vector<TimelineItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.file_path.value_or(""));
    return out;
  }

  // Declared before env_ so that it runs after env_ has put TZ back.
  struct ZoneReload {
    ~ZoneReload() { ::tzset(); }
  } zone_reload_;
  testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
  std::shared_ptr<RegistryIndex> index_;
};

TEST_F(RegistryLookupsTest, rows_become_timeline_items_by_type) {
  sql("INSERT INTO registry_items (file_path, item_type, captured_at, status, photo_uuid, source_file_xxhash, "
      "people, albums, life_domains, is_favorite, is_hidden) VALUES "
      "('Registry/a/voice/2024/memo.md', 'voice_memo', 1700000000, 'done', NULL, 'H', 'Ann, Bo', '', NULL, 1, 0),"
      "('Registry/a/photos/p.md', 'photo', 1600000000, 'pending', NULL, 'H', 'Ann,', ' trip ,,x', 'work', NULL, NULL),"
      "('Logs/2024-03.md#entry-12', 'time_entry', 1500000000, 'done', NULL, 'H', NULL, NULL, NULL, NULL, NULL),"
      "('Logs/b.md#entry-0', 'breadcrumb', 1400000000, 'done', NULL, 'H', NULL, NULL, NULL, NULL, NULL),"
      "('Registry/a/video/v.md', 'video', NULL, 'done', 'V1', 'H', NULL, NULL, NULL, NULL, NULL),"
      "('Registry/a/bad-status.md', 'photo', 1800000000, NULL, NULL, 'H', NULL, NULL, NULL, NULL, NULL),"
      "('Registry/a/bad-time.md', 'photo', 'soon', 'done', NULL, 'H', NULL, NULL, NULL, NULL, NULL),"
      "('Registry/a/other.md', 'photo', 1700000000, 'done', NULL, 'OTHER', NULL, NULL, NULL, NULL, NULL)");
  testing::LogCapture logs;
  auto items = find_registry_item_by_hash(*index_, "H");
  ASSERT_TRUE(items) << items.error().display();
  ASSERT_EQ(items->size(), 5u);
  int warnings = 0;
  for (const auto& line : logs.lines())
    warnings += line.level == spdlog::level::warn && line.message.starts_with("Failed to parse row in find_by_hash: ");
  EXPECT_EQ(warnings, 2);

  struct Expected {
    std::string id, type, title, date;
    std::int64_t timestamp;
    bool processed;
    List people, albums, life_domains;
  };
  const std::vector<Expected> expected = {
      {"voice-memo-memo", "voice_memo", "Voice Memo", "2023-11-14", 1700000000000, true,
       std::vector<std::string>{"Ann", "Bo"}, std::nullopt, std::nullopt},
      {"photo-unknown", "photo", "Photo", "2020-09-13", 1600000000000, false, std::vector<std::string>{"Ann", ""},
       std::vector<std::string>{"trip", "", "x"}, std::vector<std::string>{"work"}},
      {"time-entry-2024-03-entry-12", "time_entry", "Time Entry", "2017-07-14", 1500000000000, true, {}, {}, {}},
      {"breadcrumb-unknown", "breadcrumb", "Item", "2014-05-13", 1400000000000, true, {}, {}, {}},
      {"video-V1", "video", "Video", "unknown", 0, true, {}, {}, {}},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& item = (*items)[i];
    const auto& want = expected[i];
    SCOPED_TRACE(want.id);
    EXPECT_EQ(item.id, want.id);
    EXPECT_EQ(item.type, want.type);
    EXPECT_EQ(item.title, want.title);
    EXPECT_EQ(item.date, want.date);
    EXPECT_EQ(item.timestamp, want.timestamp);
    EXPECT_EQ(item.processed, want.processed);
    EXPECT_EQ(item.people, want.people);
    EXPECT_EQ(item.albums, want.albums);
    EXPECT_EQ(item.life_domains, want.life_domains);
    EXPECT_TRUE(item.is_from_current_identity && item.is_accessible);
  }
  EXPECT_EQ((*items)[0].is_favorite, true);
  EXPECT_EQ((*items)[0].is_hidden, false);
  EXPECT_EQ((*items)[1].is_favorite, std::nullopt);

  EXPECT_TRUE(find_registry_item_by_hash(*index_, "NONE")->empty());
}

TEST_F(RegistryLookupsTest, dates_are_local_calendar_days) {
  sql("INSERT INTO registry_items (file_path, item_type, captured_at, status, source_file_xxhash) "
      "VALUES ('/r/p.md', 'photo', 1700000000, 'done', 'H')");  // 2023-11-14 22:13:20 UTC
  struct Case {
    std::string tz, date;
  };
  for (const auto& c : std::vector<Case>{{"<+01>-1", "2023-11-14"},
                                         {"<-05>5", "2023-11-14"},
                                         {"<+02>-2", "2023-11-15"},
                                         {"<+09>-9", "2023-11-15"}}) {
    SCOPED_TRACE(c.tz);
    set_zone(c.tz);
    auto items = find_registry_item_by_hash(*index_, "H");
    ASSERT_TRUE(items && items->size() == 1);
    EXPECT_EQ(items->front().date, c.date);
    EXPECT_EQ(items->front().timestamp, 1700000000000);
  }
}

TEST_F(RegistryLookupsTest, item_query_filters_by_type_day_and_status_and_pages) {
  // 2024-03-05 in UTC+1 runs from 1709593200 to 1709679600.
  sql("INSERT INTO registry_items (file_path, item_type, captured_at, status) VALUES "
      "('/r/before.md', 'photo', 1709593199, 'done'),"
      "('/r/first.md', 'photo', 1709593200, 'done'),"
      "('/r/memo.md', 'voice_memo', 1709600000, 'pending'),"
      "('/r/last.md', 'video', 1709679599, 'done'),"
      "('/r/after.md', 'photo', 1709679600, 'done'),"
      "('/r/undated.md', 'photo', NULL, 'done'),"
      "('/r/t.md#entry-0', 'time_entry', 1709600000, 'done'),"
      "('/r/b.md#entry-0', 'breadcrumb', 1709600000, 'done')");
  set_zone("<+01>-1");
  struct Case {
    std::string name;
    RegistryItemQuery query;
    std::vector<std::string> paths;
  };
  const std::vector<Case> cases = {
      {"everything, undated last", {0, 100},
       {"/r/after.md", "/r/last.md", "/r/memo.md", "/r/first.md", "/r/before.md", "/r/undated.md"}},
      {"one local day", {0, 100, {}, "2024-03-05", "2024-03-05"}, {"/r/last.md", "/r/memo.md", "/r/first.md"}},
      {"unparsable first day is dropped", {0, 100, {}, "2024-3-5x", "2024-03-05"},
       {"/r/last.md", "/r/memo.md", "/r/first.md", "/r/before.md"}},
      {"type and status", {0, 100, "photo", {}, {}, "done"},
       {"/r/after.md", "/r/first.md", "/r/before.md", "/r/undated.md"}},
      {"status", {0, 100, {}, {}, {}, "pending"}, {"/r/memo.md"}},
      {"time entries never come", {0, 100, "time_entry"}, {}},
      {"breadcrumbs never come", {0, 100, "breadcrumb"}, {}},
      {"page 2 of 2", {2, 2}, {"/r/before.md", "/r/undated.md"}},
      {"bound with quotes stays a value", {0, 100, "photo' OR '1'='1"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto items = query_registry_items(*index_, c.query);
    ASSERT_TRUE(items) << items.error().display();
    EXPECT_EQ(paths(*items), c.paths);
  }
}

TEST_F(RegistryLookupsTest, a_day_whose_midnight_is_skipped_starts_at_its_first_instant) {
  // Clocks go from 24:00 on the first Saturday of September to 01:00: 2024-09-08 has
  // no 00:00 and begins at 04:00 UTC.
  set_zone("<-04>4<-03>,M9.1.6/24,M4.1.6/24");
  sql("INSERT INTO registry_items (file_path, item_type, captured_at, status) VALUES "
      "('/r/saturday.md', 'photo', 1725767999, 'done'), ('/r/sunday.md', 'photo', 1725768000, 'done')");
  auto items = query_registry_items(*index_, {0, 10, {}, "2024-09-08", "2024-09-08"});
  ASSERT_TRUE(items);
  EXPECT_EQ(paths(*items), std::vector<std::string>{"/r/sunday.md"});
}

TEST_F(RegistryLookupsTest, single_lookups_and_photo_lists) {
  sql("INSERT INTO registry_items (file_path, item_type, captured_at, photo_uuid, ocr_text, is_hidden) VALUES "
      "('/r/new.md', 'photo', 300, 'U-NEW', NULL, NULL),"
      "('/r/old.md', 'photo', 100, 'U-OLD', NULL, 0),"
      "('/r/read.md', 'photo', 200, 'U-READ', 'text', 1),"
      "('/r/undated.md', 'photo', NULL, 'U-UNDATED', NULL, NULL),"
      "('/r/video.md', 'video', 400, 'U-VIDEO', NULL, NULL)");
  EXPECT_EQ(*registry_captured_at(*index_, "/r/new.md"), 300);
  EXPECT_EQ(*registry_captured_at(*index_, "/r/undated.md"), std::nullopt);
  EXPECT_EQ(*registry_captured_at(*index_, "/r/missing.md"), std::nullopt);

  EXPECT_EQ(*registry_file_for_photo_uuid(*index_, "U-OLD"), (PhotoNote{"/r/old.md", 100}));
  EXPECT_EQ(*registry_file_for_photo_uuid(*index_, "U-UNDATED"), (PhotoNote{"/r/undated.md", std::nullopt}));
  EXPECT_EQ(*registry_file_for_photo_uuid(*index_, "U-NONE"), std::nullopt);

  auto ocr = photos_pending_ocr(*index_, 500);
  ASSERT_TRUE(ocr);
  EXPECT_EQ(*ocr, (std::vector<PhotoRef>{{"/r/new.md", "U-NEW"}, {"/r/old.md", "U-OLD"}, {"/r/undated.md", "U-UNDATED"}}));
  EXPECT_EQ(photos_pending_ocr(*index_, 1)->size(), 1u);

  auto visible = visible_photo_uuids(*index_, 5);
  ASSERT_TRUE(visible);
  EXPECT_EQ(*visible, (std::vector<std::string>{"U-NEW", "U-OLD", "U-UNDATED"}));
}

TEST_F(RegistryLookupsTest, cloud_identifier_copies_are_near_in_time_same_tail_other_source) {
  struct SuffixCase {
    std::string identifier;
    std::optional<std::string> suffix;
  };
  for (const auto& c : std::vector<SuffixCase>{{"icloud:abc:12345678", "12345678"},
                                               {"icloud:abc:1234:5678", "1234:5678"},
                                               {"icloud:abc:1234567", std::nullopt},
                                               {":abc:12345678", std::nullopt},
                                               {"icloud:12345678", std::nullopt},
                                               {"", std::nullopt}}) {
    SCOPED_TRACE(c.identifier);
    auto suffix = cloud_identifier_suffix(c.identifier);
    EXPECT_EQ(suffix ? std::optional<std::string>(*suffix) : std::nullopt, c.suffix);
  }

  sql("INSERT INTO registry_items (file_path, item_type, captured_at, photo_uuid, cloud_identifier) VALUES "
      "('/r/p.md', 'photo', 1000, 'P', 'lib:x:TAIL-0001'),"
      "('/r/same-source.md', 'photo', 1000, NULL, 'lib:y:TAIL-0001'),"
      "('/r/b-far.md', 'photo', 998, NULL, 'b:z:TAIL-0001'),"
      "('/r/a-near.md', 'photo', 1000, NULL, 'c:z:TAIL-0001'),"
      "('/r/tie-1.md', 'video', 1001, NULL, 'e:z:TAIL-0001'),"
      "('/r/tie-2.md', 'video', 999, NULL, 'd:z:TAIL-0001'),"
      "('/r/too-far.md', 'photo', 1003, NULL, 'f:z:TAIL-0001'),"
      "('/r/other-tail.md', 'photo', 1000, NULL, 'g:z:TAIL-0002'),"
      "('/r/short.md', 'photo', 2000, 'S', 'lib:x:SHORT'),"
      "('/r/short-copy.md', 'photo', 2000, NULL, 'k:x:SHORT'),"
      "('/r/alone.md', 'photo', 3000, 'A', 'lib:x:ALONE-001')");
  auto connection = index_->lock();
  auto copies = lookup_cloud_identifier(connection.db(), {"P", "S", "A", "MISSING", "P"});
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies.at("P"),
            (std::vector<std::string>{"c:z:TAIL-0001", "d:z:TAIL-0001", "e:z:TAIL-0001", "b:z:TAIL-0001"}));
}

}  // namespace
}  // namespace lumvale::services
