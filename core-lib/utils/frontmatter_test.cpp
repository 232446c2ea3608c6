#include "core-lib/utils/frontmatter.h"

#include <gtest/gtest.h>

#include <ctime>

#include "core/testing/log_capture.h"
#include "platform/testing/scoped_env.h"

namespace lumvale::utils {
namespace {

constexpr std::string_view kNoFrontmatter = "No frontmatter found in markdown";

TEST(Frontmatter, splits_a_note_at_the_first_closing_line_that_ends_in_a_line_break) {
  struct Case {
    std::string_view name;
    std::string_view note;
    std::optional<FrontmatterSplit> expected;
  } cases[] = {
      {"plain", "---\nstatus: done\n---\nbody\n", FrontmatterSplit{"status: done", "body\n"}},
      {"byte order mark", "\xEF\xBB\xBF---\nstatus: done\n---\nbody",
       FrontmatterSplit{"status: done", "body"}},
      {"CR LF", "--- \t\r\nstatus: done\r\ntitle: x\r\n---\r\nbody\r\nmore\r\n",
       FrontmatterSplit{"status: done\r\ntitle: x", "body\r\nmore\r\n"}},
      {"one empty line", "---\n\n---\n", FrontmatterSplit{"", ""}},
      {"closed right away runs on", "---\n---\nstatus: x\n---\nbody",
       FrontmatterSplit{"---\nstatus: x", "body"}},
      {"closed right away", "---\n---\n", std::nullopt},
      {"no line break after the fence", "---\nstatus: done\n---", std::nullopt},
      {"more after the hyphens", "---\na: 1\n----\nb: 2\n--- word\n--- \t\nbody",
       FrontmatterSplit{"a: 1\n----\nb: 2\n--- word", "body"}},
      {"four hyphens open nothing", "----\na: 1\n---\n", std::nullopt},
      {"a word after the opening", "--- x\na: 1\n---\n", std::nullopt},
      {"indented opening", " ---\na: 1\n---\n", std::nullopt},
      {"an empty line first", "\n---\na: 1\n---\n", std::nullopt},
      {"bytes that are not UTF-8", "---\na: \xFF\n---\n\xFE body \xC3\n",
       FrontmatterSplit{"a: \xFF", "\xFE body \xC3\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto split = split_frontmatter(c.note);
    if (c.expected) {
      ASSERT_TRUE(split.has_value()) << split.error().display();
      EXPECT_EQ(*split, *c.expected);
    } else {
      ASSERT_FALSE(split.has_value());
      EXPECT_EQ(split.error().display(), kNoFrontmatter);
    }
  }
}

TEST(Frontmatter, parses_the_block_up_to_the_first_line_that_starts_with_three_hyphens) {
  struct Case {
    std::string_view name;
    std::string_view note;
    std::optional<std::string> title;  // when it parses
    std::string_view error;            // when it does not
  } cases[] = {
      {"plain", "---\nstatus: done\ntitle: T\n---\nbody", "T", ""},
      {"byte order mark", "\xEF\xBB\xBF---\nstatus: done\ntitle: T\n---\n", "T", ""},
      {"CR LF", "---\r\nstatus: done\r\ntitle: T\r\n---\r\n", "T", ""},
      {"fence at the end of the text", "---\nstatus: done\ntitle: T\n---", "T", ""},
      {"more after the hyphens", "---\nstatus: done\n--- more\ntitle: T\n---\n", std::nullopt, ""},
      {"a value that starts with hyphens", "---\nstatus: done\ntitle: \"a\n---b\"\n---\n", std::nullopt,
       "Failed to parse YAML frontmatter: "},
      {"closed right away", "---\n---\n", std::nullopt, kNoFrontmatter},
      {"none", "status: done\n", std::nullopt, kNoFrontmatter},
      {"not a record", "---\ntitle: T\n---\n", std::nullopt,
       "Failed to parse YAML frontmatter: missing field `status`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fm = parse_asset_frontmatter(c.note);
    if (c.error.empty()) {
      ASSERT_TRUE(fm.has_value()) << fm.error().display();
      EXPECT_EQ(fm->status, asset::AssetStatus::done);
      EXPECT_EQ(fm->title, c.title);
    } else {
      ASSERT_FALSE(fm.has_value());
      EXPECT_TRUE(fm.error().display().starts_with(c.error)) << fm.error().display();
      if (c.error != kNoFrontmatter) {
        EXPECT_EQ(fm.error().outer(), "Failed to parse YAML frontmatter");
      }
    }
  }
}

TEST(Frontmatter, looks_up_one_field_line_by_line) {
  struct Case {
    std::string_view note;
    std::string_view key;
    std::optional<std::string> value;
  } cases[] = {
      {"---\ntime: 10:30\n---\n", "time", "10:30"},
      {"---\n  title  :   Hello  \n---\n", "title", "Hello"},
      {"---\ntitle: \"\"\ntitle: Second\n---\n", "title", "Second"},
      {"---\nempty:\nempty: later\n---\n", "empty", "later"},
      {"---\nouter:\n  inner: v\n---\n", "inner", "v"},
      {"---\ntitle: 'single'\n---\n", "title", "'single'"},
      {"---\ntitle: \"quoted\"\n---\n", "title", "quoted"},
      {"---\ntitle: x # comment\n---\n", "title", "x # comment"},
      {"---\ntitle: x\r\n---\n", "title", "x"},
      {"---\ntitle: x\n---", "title", "x"},
      {"---\nTitle: x\n---\n", "title", std::nullopt},
      {"---\ntitle\n---\n", "title", std::nullopt},
      {"\xEF\xBB\xBF---\ntitle: x\n---\n", "title", std::nullopt},
      {"---\r\ntitle: x\r\n---\r\n", "title", std::nullopt},
      {"--- \ntitle: x\n---\n", "title", std::nullopt},
      {"---\ntitle: x\n", "title", std::nullopt},
      {"---\nother: x\n---\ntitle: body\n", "title", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(frontmatter_field(c.note, c.key), c.value);
  }
}

// Capture times depend on the local time zone: each case sets its own.
class CaptureTimeTest : public ::testing::Test {
 protected:
  void SetUp() override { log::set_filter("info,lumvale::utils::frontmatter=debug"); }
  void TearDown() override {
    log::set_filter("info,httplib=warn,lumvale::http_client=warn");
    env_.reset();
    ::tzset();
  }
  void zone(const char* tz) {
    if (!env_) env_.emplace();
    env_->set("TZ", tz);
    ::tzset();
  }
  std::optional<platform::testing::ScopedEnv> env_;
};

TEST_F(CaptureTimeTest, reads_zoned_times_naive_times_and_dates) {
  struct Case {
    std::optional<std::string> captured_at, md_created_at;
    const char* tz;
    CaptureTime expected;
  } cases[] = {
      {"2024-03-05T10:20:30+02:00",
       std::nullopt,
       "UTC0",
       {"2024-03-05T10:20:30+02:00", "2024-03-05", 1709626830000}},
      {"2024-03-05t08:20:30.999z",
       std::nullopt,
       "UTC0",
       {"2024-03-05t08:20:30.999z", "2024-03-05", 1709626830000}},
      {"2024-03-05 08:20:30Z", std::nullopt, "UTC0", {"2024-03-05 08:20:30Z", "2024-03-05", 1709626830000}},
      {"2024-03-05T10:20:30.750",
       std::nullopt,
       "UTC0",
       {"2024-03-05T10:20:30.750", "2024-03-05", 1709634030000}},
      {"2024-03-05 10:20:30", std::nullopt, "UTC0", {"2024-03-05 10:20:30", "2024-03-05", 1709596800000}},
      {"2024-03-05", std::nullopt, "EST5", {"2024-03-05", "2024-03-04", 1709596800000}},
      {"2024-03-05T20:00:00Z", std::nullopt, "JST-9", {"2024-03-05T20:00:00Z", "2024-03-06", 1709668800000}},
      {"2016-12-31T23:59:60Z", std::nullopt, "UTC0", {"2016-12-31T23:59:60Z", "2016-12-31", 1483228799000}},
      {"1969-07-20", std::nullopt, "UTC0", {"1969-07-20", "1969-07-20", -14256000000}},
      {"0001-01-01T12:00:00Z", std::nullopt, "UTC0", {"0001-01-01T12:00:00Z", "0001-01-01", -62135553600000}},
      {"1970-01-01", std::nullopt, "JST-9", {"1970-01-01", "1970-01-01", 0}},
      {"", "2024-03-05T00:00:00Z", "UTC0", {"", "", 0}},
      {std::nullopt, "2024-03-05T00:00:00Z", "UTC0", {"2024-03-05T00:00:00Z", "2024-03-05", 1709596800000}},
      {std::nullopt, std::nullopt, "UTC0", {"", "", 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.captured_at.value_or(c.md_created_at.value_or("(none)")));
    zone(c.tz);
    asset::AssetFrontmatter fm;
    fm.captured_at = c.captured_at;
    fm.md_created_at = c.md_created_at;
    EXPECT_EQ(parse_frontmatter_datetime(fm), c.expected);
  }
}

TEST_F(CaptureTimeTest, a_value_that_does_not_read_gives_zero_and_a_debug_line) {
  zone("UTC0");
  struct Case {
    std::string_view source, day;
  } cases[] = {
      {"soon", "soon"},
      {"2024-02-30T00:00:00Z", "2024-02-30"},
      {"2024-03-0\xC3\xA9 later", "2024-03-0"},  // the 10th byte is inside a character
      {"05/03/2024 10:20", "05/03/2024"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    testing::LogCapture log;
    EXPECT_EQ(capture_time_of(c.source), (CaptureTime{std::string(c.source), std::string(c.day), 0}));
    EXPECT_TRUE(log.has(spdlog::level::debug, "Failed to parse date: '" + std::string(c.source) + "'"));
  }
}

}  // namespace
}  // namespace lumvale::utils
