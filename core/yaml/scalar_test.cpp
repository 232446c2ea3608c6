#include "core/yaml/scalar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace lumvale::yaml {
namespace {

Scalar plain(std::string_view text) { return Scalar{text, true, {}}; }
Scalar quoted(std::string_view text) { return Scalar{text, false, {}}; }

// `describe` runs every resolution rule, so one table covers what each text means.
TEST(YamlScalar, resolves_plain_scalars_by_the_record_rules) {
  struct Case {
    std::string_view text;
    std::string_view meaning;
  } cases[] = {
      {"", "null"},
      {"~", "null"},
      {"null", "null"},
      {"Null", "null"},
      {"NULL", "null"},
      {"nULL", "string \"nULL\""},
      {"true", "boolean `true`"},
      {"True", "boolean `true`"},
      {"TRUE", "boolean `true`"},
      {"False", "boolean `false`"},
      {"tRUE", "string \"tRUE\""},
      {"yes", "string \"yes\""},
      {"on", "string \"on\""},
      {"y", "string \"y\""},
      {"12", "integer `12`"},
      {"-1", "integer `-1`"},
      {"+7", "integer `7`"},
      {"-0", "integer `0`"},
      {"007", "integer `7`"},
      {"0x1F", "integer `31`"},
      {"0o17", "integer `15`"},
      {"0b101", "string \"0b101\""},
      {"1_000", "string \"1_000\""},
      {"1:20", "string \"1:20\""},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"18446744073709551616", "integer `18446744073709551616`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"1.5", "floating point `1.5`"},
      {"1.", "floating point `1.0`"},
      {".5", "floating point `0.5`"},
      {"1e3", "floating point `1000.0`"},
      {"-2.5E-3", "floating point `-0.0025`"},
      {"1e999", "floating point `.inf`"},
      {"-1e999", "floating point `-.inf`"},
      {"1e-999", "floating point `0.0`"},
      {".inf", "floating point `.inf`"},
      {"+.Inf", "floating point `.inf`"},
      {"-.INF", "floating point `-.inf`"},
      {".NaN", "floating point `.nan`"},
      {"-.nan", "string \"-.nan\""},
      {"inf", "string \"inf\""},
      {".", "string \".\""},
      {"1e", "string \"1e\""},
      {"e3", "string \"e3\""},
      {"2024-05-01", "string \"2024-05-01\""},
      {"tab\there", "string \"tab\\there\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(describe(plain(c.text)), c.meaning);
  }
}

TEST(YamlScalar, never_resolves_quoted_or_block_scalars) {
  for (std::string_view text : {"", "~", "null", "true", "12", "1.5", ".inf"}) {
    SCOPED_TRACE(text);
    const Scalar s = quoted(text);
    EXPECT_FALSE(is_null(s));
    EXPECT_FALSE(to_bool(s));
    EXPECT_FALSE(to_integer(s));
    EXPECT_FALSE(to_float(s));
    EXPECT_EQ(describe(s), "string " + debug_quoted(text));
  }
}

TEST(YamlScalar, reads_floats_exactly) {
  EXPECT_EQ(to_float(plain("0.1")), 0.1);
  EXPECT_EQ(to_float(plain("12")), 12.0);
  EXPECT_EQ(to_float(plain("0x10")), 16.0);
  EXPECT_EQ(to_float(plain("123456789012345678901234")), 123456789012345678901234.0);
  EXPECT_EQ(to_float(plain("4.9406564584124654e-324")), std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(to_float(plain("1.7976931348623157e308")), std::numeric_limits<double>::max());
  EXPECT_TRUE(std::signbit(*to_float(plain("-0.0"))));
  EXPECT_TRUE(std::isnan(*to_float(plain(".nan"))));
}

TEST(YamlScalar, keeps_integer_magnitudes_past_64_bits_apart) {
  auto big = to_integer(plain("-18446744073709551616"));
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->negative);
  EXPECT_FALSE(big->fits);
  auto max = to_integer(plain("18446744073709551615"));
  ASSERT_TRUE(max);
  EXPECT_TRUE(max->fits);
  EXPECT_EQ(max->magnitude, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace lumvale::yaml
