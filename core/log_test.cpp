#include "core/log.h"

#include <gtest/gtest.h>

#include "core/testing/log_capture.h"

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

TEST(Log, control_characters_reach_every_sink_escaped_and_utf8_text_unchanged) {
  struct Case {
    std::string text;
    std::string logged;
  };
  const Case cases[] = {
      {"Filed a.m4a\n2024-01-01T00:00:00.000Z info lumvale::cli: forged", "Filed a.m4a\\n2024-01-01T00:00:00.000Z info lumvale::cli: forged"},
      {"cr\r tab\t nul", "cr\\r tab\\t nul"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"esc \x1b[31mred del\x7f", "esc \\x1b[31mred del\\x7f"},
      {"next line \xc2\x85 csi \xc2\x9b", "next line \\u{85} csi \\u{9b}"},
      {"raw C1 byte \x9b and a cut \xe2\x82", "raw C1 byte \\x9b and a cut \\xe2\\x82"},
      {"Zoë — 日本語 \xc2\xa0 🎙", "Zoë — 日本語 \xc2\xa0 🎙"},
      {"C:\\notes\\new", "C:\\notes\\new"},
  };
  testing::LogCapture capture;
  auto& logger = get("lumvale::log_test");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(escape_control(c.text), c.logged);
    LV_WARN(logger, "{}", c.text);
    ASSERT_FALSE(capture.lines().empty());
    EXPECT_EQ(capture.lines().back().message, c.logged);
  }
  // Escaping covers the message text as a whole, not only formatted arguments.
  LV_WARN(logger, "fixed\ntext");
  EXPECT_EQ(capture.lines().back().message, "fixed\\ntext");
}

}  // namespace
}  // namespace lumvale::log
