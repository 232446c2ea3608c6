#include "core/models/asset/asset_markdown.h"

#include <gtest/gtest.h>

namespace lumvale::asset {
namespace {

TEST(AssetMarkdown, puts_the_block_between_fences_and_the_body_trimmed_after) {
  AssetFrontmatter fm;
  fm.status = AssetStatus::done;
  fm.title = "Walk";
  struct Case {
    std::string_view body;
    std::string_view note;
  } cases[] = {
      {"", "---\nstatus: done\ntitle: Walk\n---\n"},
      {"  \n\n\t \n", "---\nstatus: done\ntitle: Walk\n---\n"},
      {"\u3000\u00a0\n", "---\nstatus: done\ntitle: Walk\n---\n"},
      {"\n\n# Heading\n\nText.\n\n\n", "---\nstatus: done\ntitle: Walk\n---\n\n# Heading\n\nText.\n"},
      {"\u2003 indented body \u2003", "---\nstatus: done\ntitle: Walk\n---\n\nindented body\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto note = render_asset_markdown(fm, c.body);
    ASSERT_TRUE(note) << note.error().display();
    EXPECT_EQ(*note, c.note);
  }
}

TEST(AssetMarkdown, passes_on_the_writer_error) {
  AssetFrontmatter fm;
  fm.caption = "\xff";
  auto note = render_asset_markdown(fm, "body");
  ASSERT_FALSE(note);
  EXPECT_EQ(note.error().display(), "field `caption` is not valid UTF-8");
}

}  // namespace
}  // namespace lumvale::asset
