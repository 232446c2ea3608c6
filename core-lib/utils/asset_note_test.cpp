#include "core-lib/utils/asset_note.h"

#include <gtest/gtest.h>

#include "core-lib/utils/frontmatter.h"

namespace lumvale::utils {
namespace {

TEST(AssetNote, a_position_of_zero_zero_means_no_position) {
  struct Case {
    std::string_view block;
    std::optional<double> latitude, longitude;
    std::optional<bool> no_location;
  } cases[] = {
      {"latitude: 0.0\nlongitude: 0\n", std::nullopt, std::nullopt, true},
      {"latitude: -0.0\nlongitude: 0.0\nno_location: false\n", std::nullopt, std::nullopt, true},
      {"latitude: 0.0\nlongitude: 12.5\nno_location: false\n", 0.0, 12.5, false},
      {"latitude: 0.0\n", 0.0, std::nullopt, std::nullopt},
      {"latitude: 59.3\nlongitude: 18.1\n", 59.3, 18.1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    auto fm = read_asset_note("---\nstatus: done\n" + std::string(c.block) + "---\n");
    ASSERT_TRUE(fm.has_value()) << fm.error().display();
    EXPECT_EQ(fm->latitude, c.latitude);
    EXPECT_EQ(fm->longitude, c.longitude);
    EXPECT_EQ(fm->no_location, c.no_location);
  }
}

TEST(AssetNote, takes_a_transcript_from_the_body_only_when_the_block_has_none) {
  struct Case {
    std::string_view name;
    std::string_view note;
    std::optional<std::string> transcription;
  } cases[] = {
      {"block wins", "---\nstatus: done\ntranscription: from the block\n---\n## Transcription\n\nbody\n",
       "from the block"},
      {"an empty block value still wins",
       "---\nstatus: done\ntranscription: ''\n---\n## Transcription\n\nbody\n", ""},
      {"pending, then the other heading",
       "---\nstatus: done\n---\n## Transcription\n\n_Pending transcription..._\n\n## Audio "
       "Transcription\n\nHello\n",
       "Hello"},
      {"the first heading wins",
       "---\nstatus: done\n---\n## Audio Transcription\n\nsecond\n## Transcription\n\nfirst\n", "first"},
      {"cut at the next second-level heading",
       "---\nstatus: done\n---\n## Transcription\n\n  one\n### aside\ntwo\n## Notes\nthree\n",
       "one\n### aside\ntwo"},
      {"a third-level heading is found too", "---\nstatus: done\n---\n### Audio Transcription\n\nthird\n",
       "third"},
      {"only the first occurrence counts",
       "---\nstatus: done\n---\n## Transcription\n\n*Pending transcription...*\n## Transcription\n\nlater\n",
       std::nullopt},
      {"white space only", "---\nstatus: done\n---\n## Transcription\n\n \n\t\n", std::nullopt},
      {"one line feed after the heading", "---\nstatus: done\n---\n## Transcription\nHello\n", std::nullopt},
      {"trailing spaces after the heading", "---\nstatus: done\n---\n## Transcription  \n\nHello\n",
       std::nullopt},
      {"CR LF line ends", "---\r\nstatus: done\r\n---\r\n## Transcription\r\n\r\nHello\r\n", std::nullopt},
      {"a body that cannot be split", "---\nstatus: done\n--- x\n## Transcription\n\nHello\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fm = read_asset_note(c.note);
    ASSERT_TRUE(fm.has_value()) << fm.error().display();
    EXPECT_EQ(fm->transcription, c.transcription);
  }
}

TEST(AssetNote, passes_parse_errors_on_unchanged) {
  for (std::string_view note : {"no block\n## Transcription\n\nHello\n", "---\ntitle: x\n---\n"}) {
    SCOPED_TRACE(note);
    auto read = read_asset_note(note);
    auto parsed = parse_asset_frontmatter(note);
    ASSERT_FALSE(read.has_value());
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(read.error().display(), parsed.error().display());
  }
}

}  // namespace
}  // namespace lumvale::utils
