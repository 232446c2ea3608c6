#include "core-lib/services/registry_entity_generation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core-lib/services/registry_index.h"
#include "core/models/config/app_config.h"
#include "core/models/config/identity.h"
#include "core/testing/temp_dir.h"
#include "platform/testing/scoped_env.h"

namespace lumvale::services {
namespace {

TEST(EntityGeneration, reports_nothing_generated) {
  testing::TempDir dir;
  platform::testing::ScopedEnv env;
  for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
    env.set(v, (dir / "home").string());
  env.set("LV_CONFIG_DIR", dir.mkdir("vault/.scribbet").string());
  auto index = open_registry_index(dir / "state/registry_index.sqlite", dir / "vault/Registry");
  ASSERT_TRUE(index) << index.error().display();

  auto result = run_entity_generation(config::AppConfig{}, config::Identity{}, **index);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, EntityGenerationResult{});
  EXPECT_FALSE(std::filesystem::exists(dir / "vault/Registry"));
}

TEST(PlaceEntry, reads_fields_and_fills_defaults) {
  PlaceEntry minimal{.name = "Home", .latitude = 52.5, .longitude = 13};
  PlaceEntry full{.name = "Office",
                  .latitude = 1.5,
                  .longitude = -2,
                  .radius_meters = 150.0,
                  .aliases = {"Work", "HQ"},
                  .active_from = "2020-01-01"};
  struct Case {
    const char* name;
    const char* yaml;
    PlaceEntry expected;
  };
  const std::vector<Case> cases = {
      {"minimal", "name: Home\nlatitude: 52.5\nlongitude: 13", minimal},
      {"full, null end, extra key",
       "note: x\nname: Office\nlatitude: 1.5\nlongitude: -2\nradius_meters: 150\naliases: [Work, HQ]\n"
       "active_from: '2020-01-01'\nactive_until: ~",
       full},
      {"empty name passes", "name: ''\nlatitude: 0\nlongitude: 0", PlaceEntry{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_place_entry(c.yaml);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, c.expected);
  }
}

TEST(PlaceEntry, names_the_field_it_rejects) {
  struct Case {
    const char* yaml;
    const char* message_start;
  };
  const std::vector<Case> cases = {
      {"name: A\nlatitude: 1", "missing field `longitude`"},
      {"latitude: 1\nlongitude: 2", "missing field `name`"},
      {"name: A\nlatitude: 1\nlatitude: 2\nlongitude: 3", "duplicate field `latitude`"},
      {"name: A\nlatitude: north\nlongitude: 3", "invalid type: string \"north\", expected f64"},
      {"name: A\nlatitude: 1\nlongitude: 3\naliases: ~", "invalid type: null, expected a sequence"},
      {"- name: A", "invalid type: sequence, expected struct PlaceEntry"},
      {"", "missing field `name`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto got = read_place_entry(c.yaml);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(c.message_start)) << got.error().message();
  }
}

}  // namespace
}  // namespace lumvale::services
