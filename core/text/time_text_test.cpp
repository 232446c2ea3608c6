#include "core/text/time_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace lumvale::text {
namespace {

using namespace std::chrono;

system_clock::time_point at_nanos(sys_days day, nanoseconds since_midnight) {
  return system_clock::time_point{
      duration_cast<system_clock::duration>(day.time_since_epoch() + since_midnight)};
}

TEST(TimeText, writes_the_shortest_exact_fraction) {
  const sys_days day = 2024y / March / 5;
  struct Case {
    nanoseconds since_midnight;
    UtcOffset style;
    const char* expected;
  };
  const Case cases[] = {
      {hours{13} + minutes{4} + seconds{9}, UtcOffset::plus_zero, "2024-03-05T13:04:09+00:00"},
      {hours{13} + minutes{4} + seconds{9}, UtcOffset::z, "2024-03-05T13:04:09Z"},
      {milliseconds{123}, UtcOffset::plus_zero, "2024-03-05T00:00:00.123+00:00"},
      {milliseconds{100}, UtcOffset::z, "2024-03-05T00:00:00.100Z"},
      {nanoseconds{123456700}, UtcOffset::z, "2024-03-05T00:00:00.123456700Z"},
      {microseconds{5}, UtcOffset::z, "2024-03-05T00:00:00.000005Z"},
      {microseconds{123456}, UtcOffset::z, "2024-03-05T00:00:00.123456Z"},
      {nanoseconds{1}, UtcOffset::z, "2024-03-05T00:00:00.000000001Z"},
      {hours{23} + minutes{59} + seconds{59} + nanoseconds{999999999}, UtcOffset::z,
       "2024-03-05T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(rfc3339_utc(at_nanos(day, c.since_midnight), c.style), c.expected);
  }
  // Before 1970 the fraction still counts up from the whole second below.
  EXPECT_EQ(rfc3339_utc(system_clock::time_point{} - nanoseconds{1}, UtcOffset::z),
            "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(rfc3339_utc(system_clock::time_point{} - milliseconds{1500}, UtcOffset::z),
            "1969-12-31T23:59:58.500Z");
}

TEST(TimeText, now_is_a_readable_utc_text) {
  const auto before = floor<seconds>(system_clock::now());
  const std::string text = now_rfc3339();
  const auto after = system_clock::now();
  ASSERT_TRUE(text.ends_with("+00:00")) << text;
  const auto parsed = parse_rfc3339(text);
  ASSERT_TRUE(parsed) << text;
  EXPECT_EQ(parsed->offset_seconds, 0);
  EXPECT_GE(parsed->utc, before);
  EXPECT_LE(parsed->utc, after);
}

TEST(TimeText, reads_valid_date_times_into_utc) {
  struct Case {
    const char* text;
    sys_days day;
    nanoseconds since_midnight;  // in UTC
    int offset_seconds;
  };
  const Case cases[] = {
      {"2024-03-05T13:04:09Z", 2024y / March / 5, hours{13} + minutes{4} + seconds{9}, 0},
      {"2024-03-05t13:04:09z", 2024y / March / 5, hours{13} + minutes{4} + seconds{9}, 0},
      {"2024-03-05 13:04:09+00:00", 2024y / March / 5, hours{13} + minutes{4} + seconds{9}, 0},
      {"2024-03-05T13:04:09-00:00", 2024y / March / 5, hours{13} + minutes{4} + seconds{9}, 0},
      {"2024-03-05T13:04:09+02:00", 2024y / March / 5, hours{11} + minutes{4} + seconds{9}, 7200},
      {"2024-03-05T01:30:00+05:45", 2024y / March / 4, hours{19} + minutes{45}, 20700},
      {"2024-03-05T20:00:00-09:30", 2024y / March / 6, hours{5} + minutes{30}, -34200},
      {"2024-03-05T00:00:00.5Z", 2024y / March / 5, milliseconds{500}, 0},
      {"2024-03-05T00:00:00.123456789Z", 2024y / March / 5, nanoseconds{123456789}, 0},
      {"2024-03-05T00:00:00.1234567899999Z", 2024y / March / 5, nanoseconds{123456789}, 0},
      {"2024-02-29T00:00:00Z", 2024y / February / 29, {}, 0},
      {"2000-02-29T00:00:00Z", 2000y / February / 29, {}, 0},
      {"2016-12-31T23:59:60Z", 2016y / December / 31, hours{23} + minutes{59} + seconds{59}, 0},
      {"1969-12-31T23:59:59.25Z", 1969y / December / 31,
       hours{23} + minutes{59} + seconds{59} + milliseconds{250}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->utc, sys_time<nanoseconds>{c.day} + c.since_midnight);
    EXPECT_EQ(parsed->offset_seconds, c.offset_seconds);
  }
}

TEST(TimeText, refuses_malformed_or_out_of_range_date_times) {
  const char* cases[] = {
      "",
      "2024-03-05",
      "2024-03-05T13:04:09",    // no offset
      "2024-03-05T13:04Z",      // no seconds
      "2024-03-05T13:04:09Z ",  // trailing text
      "2024-03-05T13:04:09+02:00x",
      "2024-03-05T13:04:09.Z",  // a dot needs digits
      "2024-03-05T13:04:09,5Z",
      "2024-03-05X13:04:09Z",
      "2024-3-05T13:04:09Z",
      "24-03-05T13:04:09Z",
      "+2024-03-05T13:04:09Z",
      "2024-03-05T13:04:09+0200",
      "2024-03-05T13:04:09+2:00",
      "2024-03-05T13:04:09+24:00",
      "2024-03-05T13:04:09+02:60",
      "2024-00-05T13:04:09Z",
      "2024-13-05T13:04:09Z",
      "2024-03-00T13:04:09Z",
      "2024-04-31T13:04:09Z",
      "2023-02-29T00:00:00Z",  // not a leap year
      "1900-02-29T00:00:00Z",  // a century that is not a leap year
      "2024-03-05T24:00:00Z",
      "2024-03-05T13:60:09Z",
      "2024-03-05T13:04:61Z",
      "2024-03-05T1a:04:09Z",
      "0001-01-01T00:00:00Z",  // the nanosecond clock cannot hold it
      "9999-12-31T23:59:59Z",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_rfc3339(text), std::nullopt);
  }
}

TEST(TimeText, written_texts_read_back_to_the_same_moment) {
  const system_clock::time_point moments[] = {
      at_nanos(2024y / March / 5, nanoseconds{123456700}),
      at_nanos(1999y / December / 31, hours{23} + minutes{59} + seconds{59} + microseconds{5}),
      system_clock::time_point{} - nanoseconds{1},
  };
  for (const auto& t : moments) {
    for (UtcOffset style : {UtcOffset::plus_zero, UtcOffset::z}) {
      const std::string text = rfc3339_utc(t, style);
      SCOPED_TRACE(text);
      const auto parsed = parse_rfc3339(text);
      ASSERT_TRUE(parsed);
      EXPECT_EQ(parsed->utc, time_point_cast<nanoseconds>(t));
    }
  }
}

TEST(TimeText, gives_the_utc_date_of_a_moment) {
  EXPECT_EQ(utc_date(at_nanos(2024y / February / 29, hours{23} + minutes{59})), (UtcDate{2024, 2, 29}));
  EXPECT_EQ(utc_date(system_clock::time_point{} - nanoseconds{1}), (UtcDate{1969, 12, 31}));

  struct Case {
    std::int64_t seconds;
    std::optional<UtcDate> expected;
  };
  const Case cases[] = {
      {0, UtcDate{1970, 1, 1}},
      {86'399, UtcDate{1970, 1, 1}},
      {-1, UtcDate{1969, 12, 31}},
      {-86'400, UtcDate{1969, 12, 31}},
      {-86'401, UtcDate{1969, 12, 30}},
      {951'782'400, UtcDate{2000, 2, 29}},
      {-62'167'219'200, UtcDate{0, 1, 1}},  // 0000-01-01T00:00:00Z
      {-62'167'219'201, std::nullopt},
      {253'402'300'799, UtcDate{9999, 12, 31}},  // 9999-12-31T23:59:59Z
      {253'402'300'800, std::nullopt},
      {INT64_MAX, std::nullopt},
      {INT64_MIN, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(utc_date_of_unix_seconds(c.seconds), c.expected);
  }
}

TEST(DurationText, is_written_in_its_largest_whole_unit) {
  using std::chrono::nanoseconds;
  struct Case {
    std::int64_t ns;
    std::string_view text;
  } cases[] = {{1'234'567'000, "1.234567s"},
               {2'000'000'000, "2s"},
               {12'000'000, "12ms"},
               {3'500, "3.5µs"},
               {80, "80ns"},
               {0, "0ns"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(duration_text(nanoseconds(c.ns)), c.text);
  }
}

}  // namespace
}  // namespace lumvale::text
