#include "core/json/reader.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace lumvale::json {
namespace {

struct SyntaxCase {
  std::string text;
  std::string message;
};

TEST(JsonDocument, syntax_errors_say_where_reading_stopped) {
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n{}", "trailing characters at line 2 column 1"},
      {"{\"state\":\"ac\"} xx", "trailing characters at line 1 column 16"},
      {std::string("{}\0", 3), "trailing characters at line 1 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"01", "invalid number at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nul!", "expected ident at line 1 column 4"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 5"},
      {std::string(200, '['), "recursion limit exceeded at line 1 column 129"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = Document::parse(c.text);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().display(), c.message);
  }
}

TEST(JsonDocument, white_space_around_the_value_is_not_trailing_data) {
  for (const std::string text : {" {} ", "{}\n", "\t\r\n[1]\r\n", "\"a\"  "}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(Document::parse(text).has_value());
  }
}

TEST(JsonDocument, keeps_repeated_keys_strings_and_numbers_as_written) {
  auto doc = Document::parse(R"( {"a": 1, "a": -2, "s": "\u00e9\ud83d\ude00\n", "f": 1.5, "big": 18446744073709551616} )");
  ASSERT_TRUE(doc.has_value()) << doc.error().display();
  const Node& root = doc->root();
  ASSERT_EQ(root.members.size(), 5u);
  EXPECT_EQ(root.members[0].value.u, 1u);
  EXPECT_EQ(root.members[1].value.number_kind, NumberKind::negative_int);
  EXPECT_EQ(root.members[1].value.i, -2);
  EXPECT_EQ(root.members[2].value.text, "\xc3\xa9\xf0\x9f\x98\x80\n");
  EXPECT_EQ(root.members[3].value.number_kind, NumberKind::floating);
  EXPECT_EQ(root.members[4].value.number_kind, NumberKind::floating);
}

// A small record to exercise read_record: name (required), count (u32, default 7),
// note (optional text), tags (list, default empty).
struct Thing {
  std::string name;
  std::uint32_t count = 0;
  std::optional<std::string> note;
  std::vector<std::string> tags;
};

constexpr FieldSpec kThingFields[] = {
    required("name"),
    {"count", Absent::defaulted, Absent::defaulted, "amount"},
    optional_field("note"),
    defaulted("tags"),
};

Result<Thing> read_thing(const Document& doc) {
  Reader r(doc);
  Thing t;
  auto res = r.read_record(
      doc.root(), "struct Thing", kThingFields,
      [&](std::size_t i, const Node& v) -> Result<void> {
        switch (i) {
          case 0: { LV_ASSIGN_OR_RETURN(t.name, r.read_string(v), ""); break; }
          case 1: { LV_ASSIGN_OR_RETURN(t.count, r.read_u32(v), ""); break; }
          case 2: { LV_ASSIGN_OR_RETURN(t.note, r.read_optional_string(v), ""); break; }
          case 3: { LV_ASSIGN_OR_RETURN(t.tags, r.read_string_list(v), ""); break; }
        }
        return {};
      },
      [&](std::size_t i) {
        if (i == 1) t.count = 7;
      });
  if (!res) return std::unexpected(res.error());
  return t;
}

struct RecordCase {
  std::string text;
  std::string message;  // empty: reads
};

TEST(JsonReader, reads_records_from_objects_and_arrays_with_exact_messages) {
  const RecordCase cases[] = {
      {R"({"name": "a"})", ""},
      {R"({"name": "a", "other": {"deep": [1, {"x": null}]}, "count": 3})", ""},
      {R"(["a", 3, null])", ""},
      {R"({"count": 3})", "missing field `name` at line 1 column 12"},
      {"{\n  \"count\": 3\n}", "missing field `name` at line 3 column 1"},
      {R"({"name": "a", "name": "b"})", "duplicate field `name` at line 1 column 20"},
      {R"({"name": "a", "count": 1, "amount": 2})", "duplicate field `count` at line 1 column 34"},
      {R"({"name": null})", "invalid type: null, expected a string at line 1 column 13"},
      {R"({"name": 5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"name": "a", "count": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 25"},
      {R"({"name": "a", "count": 4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 33"},
      {R"({"name": "a", "count": 23.0})", "invalid type: floating point `23.0`, expected u32 at line 1 column 27"},
      {R"({"name": "a", "count": "3"})", "invalid type: string \"3\", expected u32 at line 1 column 26"},
      {R"({"name": "a", "tags": null})", "invalid type: null, expected a sequence at line 1 column 26"},
      {R"({"name": "a", "tags": {}})", "invalid type: map, expected a sequence at line 1 column 22"},
      {R"({"name": "a", "tags": [true]})", "invalid type: boolean `true`, expected a string at line 1 column 27"},
      {R"("thing")", "invalid type: string \"thing\", expected struct Thing at line 1 column 7"},
      {R"([])", "invalid length 0, expected struct Thing with 4 elements at line 1 column 2"},
      {R"(["a", 1])", "invalid length 2, expected struct Thing with 4 elements at line 1 column 8"},
      {R"(["a", 1, null, [], 5])", "trailing characters at line 1 column 19"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = Document::parse(c.text);
    ASSERT_TRUE(doc.has_value()) << doc.error().display();
    auto thing = read_thing(*doc);
    if (c.message.empty()) {
      EXPECT_TRUE(thing.has_value()) << thing.error().display();
    } else {
      ASSERT_FALSE(thing.has_value());
      EXPECT_EQ(thing.error().display(), c.message);
    }
  }
}

TEST(JsonReader, fills_defaults_and_aliases) {
  auto doc = Document::parse(R"({"amount": 9, "name": "x", "unknown": 1})");
  ASSERT_TRUE(doc.has_value());
  auto thing = read_thing(*doc);
  ASSERT_TRUE(thing.has_value());
  EXPECT_EQ(thing->count, 9u);
  EXPECT_FALSE(thing->note.has_value());

  auto defaults = Document::parse(R"({"name": "x"})");
  auto t2 = read_thing(*defaults);
  ASSERT_TRUE(t2.has_value());
  EXPECT_EQ(t2->count, 7u);
}

TEST(JsonReader, values_without_text_give_messages_without_positions) {
  nlohmann::json v = {{"name", nullptr}};
  auto doc = Document::from_value(v);
  auto thing = read_thing(doc);
  ASSERT_FALSE(thing.has_value());
  EXPECT_EQ(thing.error().display(), "invalid type: null, expected a string");

  auto long_array = Document::from_value(nlohmann::json::array({"a", 1, nullptr, nlohmann::json::array(), 5}));
  auto t2 = read_thing(long_array);
  ASSERT_FALSE(t2.has_value());
  EXPECT_EQ(t2.error().display(), "invalid length 5, expected fewer elements in array");
}

TEST(JsonReader, reads_any_number_as_f64_and_refuses_other_kinds) {
  auto doc = Document::parse(R"([3, -2, 1.5, 18446744073709551615, "1", null])");
  ASSERT_TRUE(doc.has_value()) << doc.error().display();
  Reader r(*doc);
  const auto& items = doc->root().items;
  EXPECT_EQ(r.read_f64(items[0]), 3.0);
  EXPECT_EQ(r.read_f64(items[1]), -2.0);
  EXPECT_EQ(r.read_f64(items[2]), 1.5);
  EXPECT_EQ(r.read_f64(items[3]), 18446744073709551615.0);
  auto text = r.read_f64(items[4]);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().display(), "invalid type: string \"1\", expected f64 at line 1 column 38");
  auto null = r.read_f64(items[5]);
  ASSERT_FALSE(null.has_value());
  EXPECT_EQ(null.error().display().rfind("invalid type: null, expected f64", 0), 0u);
}

TEST(JsonReader, reads_enumerations_by_name_or_one_key_object) {
  constexpr std::string_view two[] = {"claude", "codex"};
  constexpr std::string_view four[] = {"always", "high_power_only", "ac_only", "manual"};
  struct EnumCase {
    std::string text;
    std::span<const std::string_view> names;
    std::string expected;  // an index, or the message
  };
  const EnumCase cases[] = {
      {R"("codex")", two, "1"},
      {R"({"codex": null})", two, "1"},
      {R"("Codex")", two, "unknown variant `Codex`, expected `claude` or `codex` at line 1 column 7"},
      {R"(" manual")", four,
       "unknown variant ` manual`, expected one of `always`, `high_power_only`, `ac_only`, `manual` at line 1 column 9"},
      {R"({"manual": 1})", four, "invalid type: integer `1`, expected unit variant at line 1 column 12"},
      {R"({})", four, "expected value at line 1 column 2"},
      {R"(null)", two, "invalid type: null, expected string or map at line 1 column 4"},
      {R"(1)", two, "invalid type: integer `1`, expected string or map at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = Document::parse(c.text);
    ASSERT_TRUE(doc.has_value());
    auto idx = Reader(*doc).read_enum_index(doc->root(), c.names);
    EXPECT_EQ(idx ? std::to_string(*idx) : idx.error().display(), c.expected);
  }
}

}  // namespace
}  // namespace lumvale::json
