#include "core/log.h"

#include <gtest/gtest.h>

namespace lumvale::log {
namespace {

TEST(Log, the_filter_gives_each_target_the_level_of_its_longest_prefix) {
  ASSERT_TRUE(set_filter("warn,lumvale::services=debug,lumvale::services::config_service=error"));
  EXPECT_EQ(level_for("lumvale::utils::paths"), spdlog::level::warn);
  EXPECT_EQ(level_for("lumvale::services::path_guard"), spdlog::level::debug);
  EXPECT_EQ(level_for("lumvale::services::config_service"), spdlog::level::err);
  EXPECT_EQ(level_for("lumvale::servicesX"), spdlog::level::warn);  // a prefix ends at "::"
  EXPECT_EQ(get("lumvale::services::config_service").level(), spdlog::level::err);

  EXPECT_FALSE(set_filter("loud"));  // refused: the filter stays
  EXPECT_EQ(level_for("lumvale::services::path_guard"), spdlog::level::debug);
  ASSERT_TRUE(set_filter("info"));
  EXPECT_EQ(get("lumvale::services::config_service").level(), spdlog::level::info);
}

}  // namespace
}  // namespace lumvale::log
