#include "core-lib/services/registry_company_cache.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/testing/temp_dir.h"
#include "core/text/time_text.h"

namespace lumvale::services {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

std::size_t file_count(const fs::path& folder) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
  return n;
}

TEST(CompanyCache, writes_one_compact_file_per_company_id) {
  lumvale::testing::TempDir dir;
  const ordered_json row = {{"id", "gb:SC987654"}, {"name", "Example Ltd"}, {"active", true}};
  cache_company_row(dir.path(), row);

  const std::string text = lumvale::testing::read_file(dir / "rows/gb_SC987654.json");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"(,"row":{"id":"gb:SC987654","name":"Example Ltd","active":true}})")) << text;
  const ordered_json stored = ordered_json::parse(text);
  EXPECT_EQ(stored.begin().key(), "fetched_at");
  const std::string fetched_at = stored["fetched_at"].get<std::string>();
  EXPECT_TRUE(fetched_at.ends_with("+00:00")) << fetched_at;
  EXPECT_TRUE(text::parse_rfc3339(fetched_at)) << fetched_at;
}

TEST(CompanyCache, ids_that_differ_only_in_separators_share_a_file_and_the_later_row_wins) {
  lumvale::testing::TempDir dir;
  EXPECT_EQ(company_cache_file_name("a/b\\c"), "a_b_c.json");
  cache_company_row(dir.path(), {{"id", "a/b\\c"}, {"n", 1}});
  cache_company_row(dir.path(), {{"id", "a:b:c"}, {"n", 2}});
  cache_company_row(dir.path(), {{"id", "a:b:c"}, {"n", 3}});
  EXPECT_EQ(file_count(dir / "rows"), 1u);
  const ordered_json stored = ordered_json::parse(lumvale::testing::read_file(dir / "rows/a_b_c.json"));
  EXPECT_EQ(stored["row"], (ordered_json{{"id", "a:b:c"}, {"n", 3}}));
}

TEST(CompanyCache, writes_nothing_for_a_row_without_a_usable_id) {
  lumvale::testing::TempDir dir;
  const ordered_json rows[] = {
      {{"id", 42}}, {{"id", ""}}, {{"name", "no id"}}, ordered_json::array({"id", "x"}), ordered_json("id")};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.dump());
    cache_company_row(dir.path(), row);
    EXPECT_EQ(file_count(dir / "rows"), 0u);
  }

  // A cache folder that cannot be made (a file stands in its way) writes nothing either.
  const fs::path blocked = dir.write("blocked", "file");
  cache_company_row(blocked, {{"id", "x"}});
  EXPECT_FALSE(fs::exists(blocked / "rows"));
}

}  // namespace
}  // namespace lumvale::services
