#include "decisions/set_keys.h"

#include <gtest/gtest.h>

#include "core/yaml/event_reader.h"

namespace lumvale::decisions {
namespace {

constexpr SetsFlavour kAllFlavours[] = {SetsFlavour::books, SetsFlavour::money, SetsFlavour::areas};

TEST(SetKeys, period_keys_are_years_months_and_quarters) {
  struct Case {
    std::string_view key;
    bool period;
  };
  const Case cases[] = {
      {"2024", true},     {"2024-05", true},  {"2024-Q3", true},   {"2024-q3", true}, {"0000-00", true},
      {"202", false},     {"20245", false},   {"2024-5", false},   {"2024-Q", false}, {"2024-Q34", false},
      {"2024_05", false}, {"2024-x3", false}, {"２０２４", false}, {"", false},       {"2024-05-01", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(is_period_key(c.key), c.period);
  }
}

TEST(SetKeys, reserved_names_differ_by_flavour) {
  struct Case {
    SetsFlavour flavour;
    std::string_view key;
    bool reserved;
  };
  const Case cases[] = {
      {SetsFlavour::books, "books", true},
      {SetsFlavour::books, "Books", false},
      {SetsFlavour::books, "sets", false},
      {SetsFlavour::books, "", false},
      // money: the built-in entries by their first segment, with or without ".md"
      {SetsFlavour::money, "ledger", true},
      {SetsFlavour::money, "ledger.md", true},
      {SetsFlavour::money, " Ledger ", true},
      {SetsFlavour::money, "bills", true},
      {SetsFlavour::money, "files", false},
      {SetsFlavour::money, "rows", true},
      {SetsFlavour::money, "rows.md", false},
      {SetsFlavour::money, "SETS", true},
      {SetsFlavour::money, "\u00a0", true},
      {SetsFlavour::money, "..", true},
      {SetsFlavour::money, "a/b", true},
      {SetsFlavour::money, "a\\b", true},
      {SetsFlavour::money, ".hidden", false},
      {SetsFlavour::money, "Household", false},
      {SetsFlavour::money, "studios", false},
      // areas
      {SetsFlavour::areas, "Areas", true},
      {SetsFlavour::areas, " first-answer ", true},
      {SetsFlavour::areas, ".x", true},
      {SetsFlavour::areas, "  ", true},
      {SetsFlavour::areas, "ledger", false},
      {SetsFlavour::areas, "Garden", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.flavour) << " [" << c.key << "]");
    EXPECT_EQ(is_reserved_set_name(c.flavour, c.key), c.reserved);
  }
}

TEST(SetKeys, note_names_give_set_keys) {
  struct Case {
    SetsFlavour flavour;
    std::string_view name;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {SetsFlavour::books, "2024.md", "2024"},
      {SetsFlavour::books, "sets.md", "sets"},
      {SetsFlavour::books, "Books.md", "Books"},
      {SetsFlavour::books, "books.md", "books"},
      {SetsFlavour::money, "2024.md", std::nullopt},
      {SetsFlavour::money, "2024-05.md", std::nullopt},
      {SetsFlavour::money, "2024-q3.md", std::nullopt},
      {SetsFlavour::money, "sets.md", std::nullopt},
      {SetsFlavour::money, "phone.md", std::nullopt},
      {SetsFlavour::money, "Household.md", "Household"},
      {SetsFlavour::money, "ledger.md.md", std::nullopt},
      {SetsFlavour::areas, "2024-Q3.md", std::nullopt},
      {SetsFlavour::areas, "sets.md", std::nullopt},
      {SetsFlavour::areas, "phone.md", std::nullopt},
      {SetsFlavour::areas, "Household.md", "Household"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.flavour) << " " << c.name);
    EXPECT_EQ(set_key_from_note_name(c.flavour, c.name), c.key);
  }
  for (SetsFlavour flavour : kAllFlavours) {
    for (std::string_view name :
         {".md", ".hidden.md", "notes.MD", "notes", "notes.mdx", "a\\b.md", "a/b.md"}) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(flavour) << " " << name);
      EXPECT_EQ(set_key_from_note_name(flavour, name), std::nullopt);
    }
  }
}

TEST(ManifestLocationReader, reads_the_three_fields_and_passes_over_others) {
  auto read =
      read_manifest_location("name: Lisbon\ncountry: PT\nlat: 38.72\nlon: -9.139\nextra: {a: [1, 2]}\n");
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, (ManifestLocation{"Lisbon", 38.72, -9.139}));

  auto flow = read_manifest_location("{lon: 0x10, name: 'A: B', lat: -5}");
  ASSERT_TRUE(flow) << flow.error().display();
  EXPECT_EQ(*flow, (ManifestLocation{"A: B", -5, 16}));
}

TEST(ManifestLocationReader, refuses_what_is_no_location) {
  struct Case {
    std::string_view yaml;
    std::string_view error;
  };
  const Case cases[] = {
      {"name: A\nlat: 1\n", "missing field `lon` at line 1 column 1"},
      {"lat: 1\n", "missing field `name` at line 1 column 1"},
      {"", "missing field `name`"},
      {"# only a comment\n", "missing field `name`"},
      {"~\n", "invalid type: null, expected struct ManifestLocation at line 1 column 1"},
      {"- name: A\n", "invalid type: sequence, expected struct ManifestLocation at line 1 column 1"},
      {"Lisbon\n", "invalid type: string \"Lisbon\", expected struct ManifestLocation at line 1 column 1"},
      {"name: A\nname: B\nlat: 1\nlon: 2\n", "duplicate field `name` at line 2 column 1"},
      {"name: A\nlat: '1'\nlon: 2\n", "invalid type: string \"1\", expected f64 at line 2 column 6"},
      {"name: A\nlat: north\nlon: 2\n", "invalid type: string \"north\", expected f64 at line 2 column 6"},
      {"name: [A]\nlat: 1\nlon: 2\n", "invalid type: sequence, expected a string at line 1 column 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto read = read_manifest_location(c.yaml);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display(), c.error);
  }
  EXPECT_FALSE(read_manifest_location("name: [unclosed\n"));
  EXPECT_FALSE(read_manifest_location("name: A\nlat: 1\nlon: 2\n---\nname: B\n"));
}

// A manifest record's reader hands its reader over at the value of its `location` key
// and carries on with the next key afterwards.
TEST(ManifestLocationReader, reads_as_a_field_of_a_larger_record) {
  yaml::EventReader r("title: Walk\nlocation:\n  name: Park\n  lat: 1.5\n  lon: 2.5\nafter: yes\n");
  ASSERT_EQ(r.next(), yaml::Event::mapping_start);
  std::vector<std::string> keys;
  std::optional<ManifestLocation> location;
  for (;;) {
    auto e = r.next();
    ASSERT_TRUE(e);
    if (*e == yaml::Event::mapping_end) break;
    ASSERT_EQ(*e, yaml::Event::scalar);
    keys.emplace_back(r.scalar().text);
    ASSERT_TRUE(r.next());
    if (keys.back() == "location") {
      auto read = read_manifest_location(r);
      ASSERT_TRUE(read) << read.error().display();
      location = *read;
    } else {
      ASSERT_TRUE(r.skip());
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"title", "location", "after"}));
  EXPECT_EQ(location, (ManifestLocation{"Park", 1.5, 2.5}));
}

}  // namespace
}  // namespace lumvale::decisions
