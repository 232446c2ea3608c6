#include "core-lib/services/merge_driver.h"

#include <gtest/gtest.h>

namespace lumvale::services {
namespace {

std::vector<std::string> keys_of(const YamlValue& mapping) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : mapping.entries) keys.push_back(k.text);
  return keys;
}

TEST(MergeDriver, splits_a_side_into_front_matter_and_body) {
  struct Case {
    std::string_view note;
    std::vector<std::string> keys;
    std::optional<std::string> body;  // none: the whole text
  };
  const Case cases[] = {
      {"---\ntitle: A\ncaption: x\n---\nBody\n", {"title", "caption"}, "Body\n"},
      {"---\ntitle: A\n---\n\nBody", {"title"}, "\nBody"},
      {"---\ntitle: A\n---", {"title"}, ""},
      {"---\ntitle: A\n--- trailing\nBody", {"title"}, " trailing\nBody"},
      {"---\n{}\n---\nBody", {}, "Body"},
      {"---\n? [a, b]\n: pair\n'x': 1\n---\n", {"", "x"}, ""},
      // no front matter: empty mapping, the whole text as the body
      {"---\r\ntitle: A\r\n---\r\nBody", {}, std::nullopt},
      {"---\n\n---\nBody", {}, std::nullopt},
      {"---\n---\nBody", {}, std::nullopt},
      {"---\ntitle: A\n", {}, std::nullopt},
      {"---\n- a\n---\nBody", {}, std::nullopt},
      {"---\njust text\n---\nBody", {}, std::nullopt},
      {"---\ntitle: [unclosed\n---\nBody", {}, std::nullopt},
      {"---\na: 1\na: 2\n---\nBody", {}, std::nullopt},
      {"---\na: 1\n'a': 2\n---\nBody", {}, std::nullopt},
      {"---\na: &x 1\nb: *x\n---\nBody", {}, std::nullopt},
      {"Intro\n---\na: 1\n---\n", {}, std::nullopt},
      {"", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    NoteSide side = split_note_mapping(c.note);
    EXPECT_EQ(side.front_matter.kind, YamlValue::Kind::mapping);
    EXPECT_EQ(keys_of(side.front_matter), c.keys);
    EXPECT_EQ(side.body, c.body.value_or(std::string(c.note)));
  }
}

TEST(MergeDriver, finds_caption_and_transcription_anchors) {
  struct Case {
    std::string_view key;
    std::string_view note;
    bool present;
  };
  const Case cases[] = {
      {"caption", "---\ncaption: A dog on a beach\n---\n", true},
      {"caption", "---\ncaption: !generated A dog\n---\n", true},
      {"caption", "---\ncaption: '  '\n---\n", false},
      {"caption", "---\ncaption:\n---\n", false},
      {"caption", "---\ncaption: 12\n---\n", false},
      {"caption", "---\ncaption: true\n---\n", false},
      {"caption", "---\ncaption: '12'\n---\n", true},
      {"caption", "---\ncaption: [a]\n---\n", false},
      {"caption", "---\ntitle: x\n---\n## Transcription\nHello\n", false},
      {"transcription", "---\ntranscription: Hello there\n---\n", true},
      {"transcription", "---\ntitle: x\n---\n## Transcription\n\nHello\n## Next\n", true},
      {"transcription", "---\ntitle: x\n---\n## Transcription\n\n## Next\nHello\n", false},
      {"transcription", "---\ntitle: x\n---\n## Transcription\n### Speaker 1\n", true},
      {"transcription", "---\ntitle: x\n---\n## Transcription\n  \n## Audio Transcription\nHi\n", true},
      {"transcription", "---\ntitle: x\n---\n## Audio Transcription\r\n\r\n", false},
      {"transcription", "---\ntranscription: ' '\n---\nno sections\n", false},
      {"transcription", "no front matter\n## Transcription\nWords", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.key << " in " << c.note);
    NoteSide side = split_note_mapping(c.note);
    EXPECT_EQ(group_anchor_present(c.key, side.front_matter, side.body), c.present);
  }
}

TEST(MergeDriver, ranks_status_words_exactly) {
  struct Case {
    std::optional<std::string_view> status;
    int rank;
  };
  const Case cases[] = {{"done", 5},   {"not_applicable", 4}, {"pending", 3}, {"cancelled", 2},
                        {"failed", 1}, {"Done", 0},           {" done", 0},   {"processing", 0},
                        {"", 0},       {std::nullopt, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status.value_or("<none>"));
    EXPECT_EQ(status_rank(c.status), c.rank);
  }
}

TEST(MergeDriver, orders_timestamps_as_instants_or_else_as_bytes) {
  using O = TimestampOrder;
  struct Case {
    std::optional<std::string_view> a, b;
    TimestampOrder order;
  };
  const Case cases[] = {
      {"2024-05-01T10:00:00+02:00", "2024-05-01T09:30:00+00:00", O::not_later},
      {"2024-05-01T10:00:00Z", "2024-05-01T09:30:00+00:00", O::later},
      {"2024-05-01T10:00:00Z", "2024-05-01T12:00:00+02:00", O::not_later},  // the same instant
      {"2024-05-01 10:00:00.5z", "2024-05-01t10:00:00Z", O::later},
      {"b", "a", O::later},
      {"ab", "a", O::later},
      {"a", "ab", O::not_later},
      {"2024-05-02", "2024-05-01T23:00:00Z", O::later},  // one doesn't read: bytes decide
      {"\xc3\xa9", "z", O::later},
      {std::nullopt, "a", O::undecided},
      {"a", std::nullopt, O::undecided},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a.value_or("<none>") << " vs " << c.b.value_or("<none>"));
    EXPECT_EQ(is_later_timestamp(c.a, c.b), c.order);
  }
}

TEST(MergeDriver, recognises_entity_notes_and_their_computed_keys) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> folder;
  };
  const Case cases[] = {
      {"Registry/home/people/ada.md", "people"},
      {"Registry/x/groups/team.md", "groups"},
      {"Registry//events/.md", "events"},
      {"Registry/home/people/sub/ada.md", std::nullopt},
      {"Registry/home/people/ada.txt", std::nullopt},
      {"Registry/people/ada.md", std::nullopt},
      {"registry/home/people/ada.md", std::nullopt},
      {"Registry\\home\\people\\ada.md", std::nullopt},
      {"Registry/home/pets/rex.md", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(entity_folder_of(c.path), c.folder);
  }

  EXPECT_EQ(derived_entity_field("people", "photo_count"), "people");
  EXPECT_EQ(derived_entity_field("places", "best_photo_uuid"), "places");
  EXPECT_EQ(derived_entity_field("people", "name"), std::nullopt);
  EXPECT_EQ(derived_entity_field("events", "name"), "events");
  EXPECT_EQ(derived_entity_field(std::nullopt, "members"), std::nullopt);
}

TEST(MergeDriver, recognises_generated_group_names) {
  struct Case {
    std::string_view name;
    bool generated;
  };
  const Case cases[] = {
      {"Ada, Bo + 12 others (colleagues) (family)", true},
      {"X + 3 others", true},
      {"X + 3 others (family) (family)", true},
      {"X + 3 others (colleagues) (colleagues) (family)", true},
      {"A + B + 0 others", true},
      {"X + many others", false},
      {"X + 3 others!", false},
      {"X + others", false},
      {"X + 3 others (family) (colleagues)", false},
      {"X +3 others", false},
      {"Book club", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    YamlValue value = YamlValue::quoted(std::string(c.name));
    EXPECT_EQ(is_generated_group_name(&value), c.generated);
  }
  EXPECT_FALSE(is_generated_group_name(nullptr));
  NoteSide side = split_note_mapping("---\nname: 12\nlist: [X + 3 others]\n---\n");
  EXPECT_FALSE(is_generated_group_name(side.front_matter.find("name")));
  EXPECT_FALSE(is_generated_group_name(side.front_matter.find("list")));
}

TEST(MergeDriver, keeps_the_account_in_order) {
  std::vector<MergeNote> notes;
  std::string key = "status";
  push_merge_note(notes, key, "higher rank wins");
  key = "changed after";
  push_merge_note(notes, "body", "kept this computer's side");
  EXPECT_EQ(notes,
            (std::vector<MergeNote>{{"status", "higher rank wins"}, {"body", "kept this computer's side"}}));
}

}  // namespace
}  // namespace lumvale::services
