#include "core/yaml/emitter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/yaml/event_reader.h"
#include "core/yaml/scalar.h"

namespace lumvale::yaml {
namespace {

std::string written(std::string_view text, int indent = 0) {
  std::string out = "k:";
  auto r = append_text(out, text, indent);
  EXPECT_TRUE(r) << r.error().message();
  return out;
}

// The texts that trip up emitters: ones that would read back as something else, or
// not at all, if written plain.
const std::string_view kTrickyTexts[] = {
    "007",
    "1.5",
    ".inf",
    "yes",
    "on",
    "~",
    "",
    "# x",
    "- x",
    "key: value",
    " lead",
    "trail ",
    "a\tb",
    "\tx",
    "emoji \U0001F600",
    "'",
    "null",
    "True",
    "0x10",
    "1e3",
    "-",
    ":",
    "@x",
    "`x",
    "%x",
    "!x",
    "&x",
    "*x",
    "|",
    ">",
    "\"quoted\"",
    "[a]",
    "{a}",
    "   ",
    "line\n",
    "lines\n\n",
    " \nx",
    "\n",
    "\n\n",
    "a\n\nb",
    "\n lead",
    "\tx\ny",
    "x\n ",
    "it's\na \"b\"",
    "---",
    "...",
    "a #b",
    "a:",
    "a:b",
    "2024-05-01",
    "12:30",
    "1_000",
    "-1",
    "+1",
    ".5",
    "cr\r\nlf",
    "nel\u0085",
    "ls\u2028ps\u2029",
    "bom\uFEFF",
    "bell\x07",
    std::string_view("nul\0x", 5),
    "del\x7f",
    "\xc2\x80",
    "z\n\x01",
    "caf\xc3\xa9",
    "\xc2\xa0nbsp\xc2\xa0",
};

// Writes each text as a mapping value, a sequence item and a value inside a mapping
// inside a sequence, and reads it back.
TEST(YamlEmitter, writes_texts_that_read_back_as_themselves) {
  for (std::string_view text : kTrickyTexts) {
    SCOPED_TRACE(debug_quoted(text));
    std::string doc = "k:";
    ASSERT_TRUE(append_text(doc, text, 0));
    doc += "s:\n  -";
    ASSERT_TRUE(append_text(doc, text, 2));
    doc += "  - m:";
    ASSERT_TRUE(append_text(doc, text, 4));
    doc += "    n: end\n";

    EventReader r(doc);
    std::vector<std::string> scalars;
    for (;;) {
      auto e = r.next();
      ASSERT_TRUE(e) << e.error().message() << "\n" << doc;
      if (*e == Event::end) break;
      if (*e == Event::scalar) {
        EXPECT_FALSE(is_null(r.scalar()) && !text.empty()) << doc;
        scalars.emplace_back(r.scalar().text);
      }
    }
    ASSERT_EQ(scalars.size(), 8u) << doc;
    EXPECT_EQ(scalars[1], text) << doc;
    EXPECT_EQ(scalars[3], text) << doc;
    EXPECT_EQ(scalars[5], text) << doc;
    EXPECT_EQ(scalars[7], "end") << doc;
  }
}

TEST(YamlEmitter, picks_the_simplest_form_that_reads_back) {
  struct Case {
    std::string_view text;
    std::string_view yaml;
  } cases[] = {
      {"hello world", "k: hello world\n"},
      {"2024-05-01T09:30:00Z", "k: 2024-05-01T09:30:00Z\n"},
      {"a, b [c] {d}", "k: a, b [c] {d}\n"},
      {"C:\\path", "k: C:\\path\n"},
      {"", "k: ''\n"},
      {"true", "k: 'true'\n"},
      {"007", "k: '007'\n"},
      {"12:30", "k: '12:30'\n"},
      {"it's", "k: it's\n"},
      {"'", "k: ''''\n"},
      {"a: b", "k: 'a: b'\n"},
      {"a\tb", "k: 'a\tb'\n"},
      {"one\ntwo", "k: |-\n  one\n  two\n"},
      {"one\ntwo\n", "k: |\n  one\n  two\n"},
      {"one\n\ntwo\n\n", "k: |+\n  one\n\n  two\n\n"},
      {"\n", "k: |+\n\n"},
      {" indented\nnext", "k: |2-\n   indented\n  next\n"},
      {"\n\n  deep", "k: |2-\n\n\n    deep\n"},
      {"cr\r\nlf", "k: \"cr\\r\\nlf\"\n"},
      {"tab\tand\x01", "k: \"tab\\tand\\x01\"\n"},
      {"say \"hi\"\\\u2028", "k: \"say \\\"hi\\\"\\\\\\L\"\n"},
      {"\uFEFF\uFFFF", "k: \"\\uFEFF\\uFFFF\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(debug_quoted(c.text));
    EXPECT_EQ(written(c.text), c.yaml);
  }
  EXPECT_EQ(written("one\ntwo", 4), "k: |-\n      one\n      two\n");
}

TEST(YamlEmitter, refuses_text_that_is_not_utf8_and_writes_nothing) {
  for (std::string_view bad : {"\xff", "a\xc3", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    SCOPED_TRACE(debug_quoted(bad));
    std::string out = "k:";
    EXPECT_FALSE(append_text(out, bad, 0));
    EXPECT_EQ(out, "k:");
  }
}

TEST(YamlEmitter, writes_floats_in_the_shortest_form_that_reads_back) {
  struct Case {
    double value;
    std::string_view text;
  } cases[] = {
      {12.0, "12.0"},
      {0.25, "0.25"},
      {0.1, "0.1"},
      {-3.0, "-3.0"},
      {-0.0, "-0.0"},
      {1e20, "1e+20"},
      {1.5e-7, "1.5e-07"},
      {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::infinity(), ".inf"},
      {-std::numeric_limits<double>::infinity(), "-.inf"},
      {std::numeric_limits<double>::quiet_NaN(), ".nan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    append_float(out, c.value);
    EXPECT_EQ(out, c.text);
    auto back = to_float(Scalar{out, true, {}});
    ASSERT_TRUE(back);
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(*back));
    } else {
      EXPECT_EQ(*back, c.value);
      EXPECT_EQ(std::signbit(*back), std::signbit(c.value));
    }
  }
}

}  // namespace
}  // namespace lumvale::yaml
