#include "core-lib/services/registry_counts.h"

#include <gtest/gtest.h>

#include "core-lib/services/testing/registry_test.h"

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

class RegistryCountsTest : public RegistryTest {
 protected:

  void sql(const std::string& text) {
    auto connection = index_->lock();
    auto done = connection->exec(text);
    ASSERT_TRUE(done) << done.error().display();
  }

};

TEST_F(RegistryCountsTest, an_empty_index_gives_zeros_and_no_bands) {
  testing::LogCapture logs;
  EXPECT_EQ(*registry_item_stats(*index_), RegistryItemCounts{});
  auto bands = registry_year_bands(*index_, std::nullopt);
  ASSERT_TRUE(bands) << bands.error().display();
  EXPECT_TRUE(bands->empty());
  EXPECT_TRUE(logs.has(spdlog::level::info,
                       "Year bands diagnostic (account=None): total=0, with_date=0, done=0, done_with_date=0, "
                       "pending=0"));
}

TEST_F(RegistryCountsTest, bands_count_per_utc_year_and_monday_week_for_an_identity_or_all) {
  sql("INSERT INTO registry_items (file_path, item_type, captured_at, status, identity_id) VALUES "
      "('/r/sunday.md', 'photo', 1609675200, 'done', 'me'),"         // 2021-01-03 12:00 UTC, week 0
      "('/r/monday.md', 'video', 1609761600, 'pending', 'me'),"      // 2021-01-04 12:00 UTC, week 1
      "('/r/week53.md', 'voice_memo', 1546257600, 'done', 'me'),"    // 2018-12-31 12:00 UTC, week 53
      "('/r/t.md#entry-0', 'time_entry', 1609675200, 'done', 'me'),"
      "('/r/undated.md', 'photo', NULL, 'done', 'me'),"
      "('/r/theirs.md', 'photo', 1590969600, 'done', 'other')");     // 2020-06-01
  EXPECT_EQ(*registry_item_stats(*index_), (RegistryItemCounts{3, 1, 1, 1}));

  struct Case {
    std::optional<std::string> identity;
    std::vector<std::int32_t> years;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, {2021, 2020, 2018}}, {"me", {2021, 2018}}, {"nobody", {}}}) {
    SCOPED_TRACE(c.identity.value_or("(all)"));
    auto bands = registry_year_bands(*index_, c.identity);
    ASSERT_TRUE(bands) << bands.error().display();
    std::vector<std::int32_t> years;
    for (const auto& band : *bands) {
      years.push_back(band.year);
      EXPECT_EQ(band.weeks.size(), 52u);
      EXPECT_EQ(band.total_time_sessions, 0);
      EXPECT_LE(band.earliest_date, band.latest_date);
      EXPECT_EQ(band.earliest_date.substr(0, 4), std::to_string(band.year));
    }
    EXPECT_EQ(years, c.years);
  }

  auto bands = *registry_year_bands(*index_, "me");
  const YearBand& y2021 = bands[0];
  EXPECT_EQ(y2021.total_assets, 2);
  EXPECT_EQ(y2021.processed_assets, 1);
  EXPECT_EQ(y2021.total_photos, 1);
  EXPECT_EQ(y2021.total_videos, 1);
  EXPECT_EQ(y2021.earliest_date, "2021-01-03");
  EXPECT_EQ(y2021.latest_date, "2021-01-04");
  EXPECT_EQ(y2021.weeks[0], (WeekCounts{1, 1, 0, 0, 0, 1}));
  EXPECT_EQ(y2021.weeks[1], (WeekCounts{1, 0, 1, 0, 0, 0}));
  EXPECT_EQ(y2021.weeks[2], WeekCounts{});

  const YearBand& y2018 = bands[1];
  EXPECT_EQ(y2018.total_voice_memos, 1);
  EXPECT_EQ(y2018.processed_assets, 1);
  for (const auto& week : y2018.weeks) EXPECT_EQ(week, WeekCounts{});
}

TEST_F(RegistryCountsTest, finished_items_without_dates_are_reported) {
  for (int i = 0; i < 10; ++i)
    sql("INSERT INTO registry_items (file_path, item_type, status, identity_id) VALUES ('/r/" + std::to_string(i) +
        ".md', 'photo', 'done', 'a\"b')");
  testing::LogCapture logs;
  auto bands = registry_year_bands(*index_, "a\"b");
  ASSERT_TRUE(bands);
  EXPECT_TRUE(bands->empty());
  EXPECT_TRUE(logs.has(spdlog::level::info,
                       "Year bands diagnostic (account=Some(\"a\\\"b\")): total=10, with_date=0, done=10, "
                       "done_with_date=0, pending=0"));
  EXPECT_TRUE(logs.has(spdlog::level::warn,
                       "YEAR BANDS BUG: 10 items have status='done' but all lack captured_at dates!"));
}

}  // namespace
}  // namespace lumvale::services
