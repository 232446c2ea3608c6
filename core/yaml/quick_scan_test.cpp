#include "core/yaml/quick_scan.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/testing/temp_dir.h"
#include "core/yaml/emitter.h"
#include "core/yaml/scalar.h"

namespace lumvale::yaml {
namespace {

// The events of a text, one word each, with each scalar's text and style.
std::vector<std::string> events_of(std::string_view text, bool quick) {
  EventReader r(text, Options{.quick_scan = quick});
  std::vector<std::string> out;
  if (quick && !r.quick_scanned()) return {"declined"};
  for (;;) {
    auto e = r.next();
    if (!e) return {"error: " + e.error().message()};
    if (*e == Event::end) return out;
    if (*e == Event::scalar)
      out.push_back((r.scalar().plain ? "plain " : "text ") + debug_quoted(r.scalar().text));
    else
      out.push_back(std::to_string(static_cast<int>(*e)));
  }
}

std::string file(std::string_view rel) {
  return testing::read_file(std::filesystem::path(LV_SOURCE_DIR) / rel);
}

TEST(YamlQuickScan, reads_what_the_emitter_writes_as_libyaml_does) {
  std::vector<std::string> texts = {
      file("core/models/asset/testdata/full.yaml"),
      file("core/models/asset/testdata/note_output.yaml"),
      "",
      "k:\n",
      "k:",
      "k: v",
      "k: 'it''s'",
      "a:\nb: x\n",
      "k: []\nnext: -18000\n",
      "k: -x\nl: a[b]{c},d\nm: \xc2\xa0nbsp\xc2\xa0\nn: ~\n",
      "k:\n  - a\n  - 'b'\n  - |\n    c\n  - []\nz: end\n",
      "k:\n  - a: 1\n    b:\n    c: |+\n      x\n\n  - d: ''\nz:\n",
      "k: |+\n\n\nz: x\n",
      "k: |\n\n\nz: x\n",
      "k: |-\n\n  a\n\n\n  b\n\n",
      "k: |2\n     \n  x\n",
      "k: |\n  a\n     \n  b\n",
      "key-with-dash: x\n_under: y\n9: z\n",
  };
  const std::string_view tricky[] = {"007",
                                     "",
                                     "# x",
                                     "- x",
                                     " lead",
                                     "trail ",
                                     "'",
                                     "a: b",
                                     "x\n",
                                     "x\n\n",
                                     " \nx",
                                     "\n",
                                     "\n\n",
                                     "\n lead",
                                     "x\n ",
                                     "it's\n''",
                                     "caf\xc3\xa9 \U0001F600"};
  for (std::string_view t : tricky) {
    std::string doc = "k:";
    ASSERT_TRUE(append_text(doc, t, 0));
    doc += "list:\n  -";
    ASSERT_TRUE(append_text(doc, t, 2));
    doc += "  - m:";
    ASSERT_TRUE(append_text(doc, t, 4));
    doc += "    n:";
    ASSERT_TRUE(append_text(doc, t, 4));
    texts.push_back(doc);
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const auto quick = events_of(text, true);
    ASSERT_NE(quick, std::vector<std::string>{"declined"});
    EXPECT_EQ(quick, events_of(text, false));
  }
}

// Valid or not, these mean something the quick scanner does not take on; libyaml reads them.
TEST(YamlQuickScan, leaves_every_other_form_to_libyaml) {
  const std::string_view texts[] = {
      "k: v\n  continued\n",
      "k: v # comment\n",
      "# comment\nk: v\n",
      "k:\n- a\n",
      "k:\n   - a\n",
      "k: \"x\"\n",
      "k: 'a\n  b'\n",
      "k: &a x\n",
      "k: *a\n",
      "k: !!str x\n",
      "k: {a: b}\n",
      "k: [a]\n",
      "? k\n: v\n",
      " k: v\n",
      "k:  v\n",
      "k: v \n",
      "k:\tv\n",
      "k: v\r\n",
      "k: |\n  a",
      "k: |\n   a\n  b\n",
      "k: |\n \n  a\n",
      "k: |1\n  a\n",
      "k: |-2\n  a\n",
      "k: >\n  a\n",
      "k: | # c\n  a\n",
      "---\nk: v\n",
      "k: v\n...\n",
      "k: a: b\n",
      "k: a:\n",
      "k: -\n",
      "k: - a\n",
      "k: ?x\n",
      "k: %x\n",
      "\xef\xbb\xbfk: v\n",
      "k: \xc2\x85\n",
      "k:\n  - a\n  -b\n",
      "k:\n  - a: 1\n     b: 2\n",
      "k:\n  - a:\n      - b\n",
      "k:v\n",
      "k : v\n",
      "\n",
      std::string_view("k: \0\n", 6),
  };
  for (std::string_view text : texts) {
    SCOPED_TRACE(debug_quoted(text));
    std::vector<detail::QuickEvent> events;
    std::string arena;
    EXPECT_FALSE(detail::quick_scan(text, events, arena));
  }
}

}  // namespace
}  // namespace lumvale::yaml
