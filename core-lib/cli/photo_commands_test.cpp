#include "core-lib/cli/photo_commands.h"

#include <gtest/gtest.h>

#include <sstream>

namespace lumvale::cli {
namespace {

constexpr std::string_view kExpected = "Expected a JSON array of strings.";

TEST(FetchCloudIds, answers_an_empty_map_for_any_array_of_texts) {
  for (std::string_view input : {"[]", "[\"A\", \"B\"]\n", "  [\"x/L0/001\"]  \n\t"}) {
    SCOPED_TRACE(input);
    std::istringstream in{std::string(input)};
    std::ostringstream out;
    auto r = fetch_cloud_ids(in, out);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(out.str(), "{}\n");
  }
}

TEST(FetchCloudIds, refuses_input_that_is_not_an_array_of_texts) {
  struct Case {
    std::string_view input;
    std::string_view reader_message;
  };
  const Case cases[] = {
      {"{\"a\": 1}", "invalid type: map, expected a sequence"},
      {"[\"a\", 1]", "invalid type: integer `1`, expected a string"},
      {"", ""},
      {"[\"a\"] x", ""},
      {"[\"a\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::istringstream in{std::string(c.input)};
    std::ostringstream out;
    auto r = fetch_cloud_ids(in, out);
    ASSERT_FALSE(r);
    const std::string msg = r.error().display();
    EXPECT_TRUE(msg.starts_with("Invalid JSON input: " + std::string(c.reader_message))) << msg;
    EXPECT_TRUE(msg.ends_with(". " + std::string(kExpected))) << msg;
    EXPECT_TRUE(r.error().contexts().empty());
    EXPECT_EQ(out.str(), "");
  }
}

TEST(PhotosProbe, prints_the_fixed_view_with_or_without_data) {
  for (bool with_data : {false, true}) {
    SCOPED_TRACE(with_data);
    std::ostringstream out;
    ASSERT_TRUE(photos_probe(PhotosProbe{with_data}, out));
    EXPECT_EQ(out.str(),
              "{\"status\":\"unsupported_on_windows\",\"granted\":false,\"photo_count\":null,"
              "\"error\":\"no photo library on this platform\"}\n");
  }
}

TEST(PhotosProbe, writes_a_count_and_no_error_when_there_is_one) {
  auto text = photo_access_view_json(PhotoAccessView{"authorized", true, 42, std::nullopt});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"status":"authorized","granted":true,"photo_count":42,"error":null})");
}

TEST(PhotoCommands, an_output_failure_is_an_error) {
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  EXPECT_FALSE(photos_probe(PhotosProbe{}, out));
  std::istringstream in("[]");
  EXPECT_FALSE(fetch_cloud_ids(in, out));
}

}  // namespace
}  // namespace lumvale::cli
