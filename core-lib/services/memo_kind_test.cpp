#include "core-lib/services/memo_kind.h"

#include <gtest/gtest.h>

#include "core-lib/services/config_service.h"
#include "core/testing/temp_dir.h"
#include "core/text/unicode.h"
#include "platform/testing/scoped_env.h"

namespace lumvale::services {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// A sandbox: the home and user folders point into a temporary folder that also holds
// the vault.
class MemoKindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unset("LV_CONFIG_DIR");
    env_.set("HOME", dir_.mkdir("home").string());
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
      env_.set(v, (dir_ / "home" / v).string());
    clear_config_cache();
    vault_ = dir_.mkdir("vault");
  }
  void TearDown() override { clear_config_cache(); }

  fs::path note(std::string_view rel, std::string_view text) {
    return dir_.write("vault/" + std::string(rel), text);
  }

  testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
  fs::path vault_;
};

TEST(MemoKind, parses_kind_names_after_trimming_and_lower_casing) {
  struct Case {
    std::string_view text;
    std::optional<MemoKind> kind;
  } cases[] = {{"story", MemoKind::story},
               {" Errand\n", MemoKind::errand},
               {"SHOPPING", MemoKind::shopping},
               {"planning", MemoKind::planning},
               {"", std::nullopt},
               {"stories", std::nullopt},
               {"PLANN\xC4\xB0NG", std::nullopt}};  // "İ" lower-cases to two characters
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_memo_kind(c.text), c.kind);
  }
}

TEST(MemoKind, classifies_by_whole_word_cues_and_never_suggests_a_story) {
  using M = std::vector<std::string>;
  struct Case {
    std::string_view text;
    std::optional<KindSuggestion> expected;
  } cases[] = {
      {"to do", KindSuggestion{MemoKind::errand, M{"to do", "to-do"}}},
      {"Don't forget to buy milk", KindSuggestion{MemoKind::shopping, M{"buy", "don t forget"}}},
      {"KÖPA och HANDLA", KindSuggestion{MemoKind::shopping, M{"köpa", "handla"}}},
      {"next week: pay the invoice", KindSuggestion{MemoKind::admin, M{"next week", "invoice", "pay the"}}},
      {"sprint deadline next year, sprint!",
       KindSuggestion{MemoKind::work, M{"next year", "sprint", "deadline"}}},
      {"shopping list", std::nullopt},  // "shopping list" contains the earlier "shopping"
      {"groceries", std::nullopt},      // "grocery" must stand as a word of its own
      {"groceries, grocery", KindSuggestion{MemoKind::shopping, M{"groceries", "grocery"}}},
      {"inköpslista", std::nullopt},  // "inköp" must stand as a word of its own
      {"buy buy buy", std::nullopt},
      {"", std::nullopt},
      {"a walk by the sea with grandmother", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(classify_memo_text(c.text), c.expected);
  }
}

TEST(MemoKind, splits_a_note_at_the_first_line_that_begins_with_three_hyphens) {
  struct Case {
    std::string_view text;
    std::optional<MemoNoteSplit> expected;
  } cases[] = {
      {"---\na: 1\n---\nbody\n", MemoNoteSplit{"a: 1\n", "\nbody\n"}},
      {"---\r\na: 1\r\n---\r\nbody\r\n", MemoNoteSplit{"a: 1\r\n", "\r\nbody\r\n"}},
      {"---\na: 1\n---- more\n", MemoNoteSplit{"a: 1\n", "- more\n"}},
      {"---\n---\n", std::nullopt},
      {"\xEF\xBB\xBF---\na: 1\n---\n", std::nullopt},
      {"\n---\na: 1\n---\n", std::nullopt},
      {"--- \na: 1\n---\n", std::nullopt},
      {"---\na: 1\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split_memo_note(c.text), c.expected);
  }
}

TEST(MemoKind, writes_values_as_single_line_scalars_that_read_back_unchanged) {
  struct Case {
    std::string_view text;
    std::string_view scalar;
    std::optional<std::string> read_back;  // memo_about read from "memo_about: <scalar>"
  } cases[] = {
      {"person", "person", "person"},
      {"  a walk by the sea  ", "a walk by the sea", "a walk by the sea"},
      {"first\nsecond\r\nthird\rfourth", "first second third fourth", "first second third fourth"},
      {"one\xE2\x80\xA8two\xC2\x85three", "one two three", "one two three"},
      {"123", "'123'", "123"},
      {"2024-05-01", "2024-05-01", "2024-05-01"},
      {"true", "'true'", "true"},
      {"yes", "'yes'", "yes"},
      {"~", "'~'", "~"},
      {".inf", "'.inf'", ".inf"},
      {"a: b", "'a: b'", "a: b"},
      {"#hash", "'#hash'", "#hash"},
      {"x # y", "'x # y'", "x # y"},
      {"- item", "'- item'", "- item"},
      {"it's", "it's", "it's"},
      {"'quoted'", "'''quoted'''", "'quoted'"},
      {"tab\there", "'tab\there'", "tab\there"},
      {"bell\a", "\"bell\\a\"", "bell\a"},
      {"åäö café", "åäö café", "åäö café"},
      {"", "''", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string scalar = yaml_scalar_text(c.text);
    EXPECT_EQ(scalar, c.scalar);
    auto record = memo_record_from_text("m.md", "---\nmemo_about: " + scalar + "\n---\n");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->memo_about, c.read_back);
  }
}

TEST(MemoKind, reads_a_record_from_string_values_only) {
  const std::string text =
      "---\n"
      "memo_kind: ' Story '\n"
      "memo_kind_by: !custom person\n"
      "memo_about: 12\n"
      "captured_at: 2024-05-01T09:30:00Z\n"
      "source_file: \"  rec.m4a \"\n"
      "other: [1, 2]\n"
      "---\n"
      "## Audio Transcription\n\nignored\n"
      "## Transcription\n\n  hello there \n## Notes\nmore\n";
  auto record = memo_record_from_text("m.md", text);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->path, fs::path("m.md"));
  EXPECT_EQ(record->kind, MemoKind::story);
  EXPECT_EQ(record->memo_kind_by, "person");
  EXPECT_EQ(record->memo_about, std::nullopt);  // a number is no text
  EXPECT_EQ(record->captured_at, "2024-05-01T09:30:00Z");
  EXPECT_EQ(record->source_file, "rec.m4a");
  EXPECT_EQ(record->transcript, "hello there");

  auto keyed = memo_record_from_text(
      "m.md", "---\ntranscription: from the key\nmemo_kind: poem\n---\n## Transcription\nbody");
  ASSERT_TRUE(keyed.has_value());
  EXPECT_EQ(keyed->transcript, "from the key");
  EXPECT_EQ(keyed->kind, std::nullopt);

  for (std::string_view bad :
       {"---\n- a\n- b\n---\n", "---\n# only a comment\n---\n", "---\na: 1\na: 2\n---\n", "---\na: [1\n---\n",
        "---\na: *nowhere\n---\n", "no front matter"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(memo_record_from_text("m.md", bad), std::nullopt);
  }
}

TEST_F(MemoKindTest, set_memo_kind_moves_the_memo_keys_to_the_end_and_keeps_the_rest) {
  auto path =
      note("Registry/voice/m.md",
           "---\r\ntitle: Walk\r\nplace:\r\n  memo_kind: kept\r\nmemo_kind: errand\r\nmemo_about: old\r\n"
           "status: done\r\n---\r\n## Transcription\r\n\r\nby the sea\r\n");
  auto record = set_memo_kind(path, MemoKind::story, "person", "the sea walk");
  ASSERT_TRUE(record.has_value()) << record.error().display();
  EXPECT_EQ(
      read_file(path),
      "---\ntitle: Walk\nplace:\n  memo_kind: kept\nstatus: done\nmemo_kind: story\nmemo_kind_by: person\n"
      "memo_about: the sea walk\n---\r\n## Transcription\r\n\r\nby the sea\r\n");
  EXPECT_EQ(record->kind, MemoKind::story);
  EXPECT_EQ(record->memo_about, "the sea walk");
  EXPECT_EQ(record->transcript, "by the sea");

  // An empty `about` leaves no memo_about behind; a block of memo keys only keeps its empty first line.
  auto only = note("Registry/voice/o.md", "---\nmemo_kind: story\nmemo_about: x\n---\n");
  ASSERT_TRUE(set_memo_kind(only, MemoKind::work, "round", "  ").has_value());
  EXPECT_EQ(read_file(only), "---\n\nmemo_kind: work\nmemo_kind_by: round\n---\n");
}

// Multi-line values, whoever wrote them, go with their key, so no continuation line is
// left behind to corrupt the block.
TEST_F(MemoKindTest, set_memo_kind_replaces_multi_line_memo_values_whole) {
  struct Case {
    std::string_view name;
    std::string_view before;
  } cases[] = {
      {"literal block", "memo_about: |\n  line one\n  line two\ntitle: T\n"},
      {"folded plain", "memo_about: line one\n  line two\n\n  line three\ntitle: T\n"},
      {"quoted", "memo_kind_by: \"an agent\n  round\"\ntitle: T\n"},
      {"nested list", "memo_about:\n  - a\n  - b\ntitle: T\n"},
      {"duplicate memo keys", "memo_about: a\ntitle: T\nmemo_about: b\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = note("Registry/voice/m.md", "---\n" + std::string(c.before) + "---\nbody\n");
    auto first = set_memo_kind(path, MemoKind::errand, "an agent\nround", "milk\nand bread");
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_EQ(read_file(path),
              "---\ntitle: T\nmemo_kind: errand\nmemo_kind_by: an agent round\nmemo_about: milk and "
              "bread\n---\nbody\n");
    auto second = set_memo_kind(path, MemoKind::story, "person", "");
    ASSERT_TRUE(second.has_value()) << second.error().display();
    EXPECT_EQ(read_file(path), "---\ntitle: T\nmemo_kind: story\nmemo_kind_by: person\n---\nbody\n");
  }
}

TEST_F(MemoKindTest, a_line_inside_another_value_that_looks_like_a_memo_key_is_kept) {
  auto path = note("Registry/voice/m.md", "---\ntitle: \"part one\nmemo_about: part two\"\n---\n");
  ASSERT_TRUE(set_memo_kind(path, MemoKind::story, "person", "").has_value());
  EXPECT_EQ(read_file(path),
            "---\ntitle: \"part one\nmemo_about: part two\"\nmemo_kind: story\nmemo_kind_by: person\n---\n");
}

TEST_F(MemoKindTest, set_memo_kind_leaves_notes_it_cannot_rewrite_untouched) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view message;  // after the note's path
  } cases[] = {
      {"no front matter", "just words\n", " has no frontmatter"},
      {"byte order mark", "\xEF\xBB\xBF---\na: 1\n---\n", " has no frontmatter"},
      {"a list", "---\n- a\n- b\n---\n", " has frontmatter that is not a YAML mapping"},
      {"broken YAML", "---\na: [1\n---\n", " has frontmatter that is not a YAML mapping"},
      {"flow mapping", "---\n{a: 1, memo_kind: story}\n---\n",
       " has frontmatter that cannot be rewritten safely"},
      {"duplicate other keys", "---\na: 1\na: 2\n---\n", " has frontmatter that cannot be rewritten safely"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = note("Registry/voice/m.md", c.text);
    auto result = set_memo_kind(path, MemoKind::story, "person", "x");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), path.string() + std::string(c.message));
    EXPECT_EQ(read_file(path), c.text);
  }

  auto missing = set_memo_kind(vault_ / "missing.md", MemoKind::story, "person", "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "could not read " + (vault_ / "missing.md").string() + ": No such file or directory");

  // The temporary file's place is taken by a folder, so the write fails.
  const std::string text = "---\na: 1\n---\n";
  auto path = note("Registry/voice/w.md", text);
  dir_.write("vault/Registry/voice/w.tmp/blocker", "");
  auto failed = set_memo_kind(path, MemoKind::story, "person", "");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("could not write " + path.string() + ": "))
      << failed.error().message();
  EXPECT_EQ(read_file(path), text);
}

TEST_F(MemoKindTest, finds_memos_only_among_the_voice_memo_notes_of_the_vault) {
  note("Registry/2024/voice/05/memo-a.md", "---\nsource_file: rec-a.m4a\n---\n");
  note("Registry/2024/voice/05/memo-b.md", "---\nsource_file: /media/Recordings/20240501 101010.m4a\n---\n");
  note("Registry/photos/voice/hidden.md", "---\na: 1\n---\n");
  note("Registry/2024/notvoice/loose.md", "---\na: 1\n---\n");
  note("Notes/n.md", "---\na: 1\n---\n");
  auto outside = dir_.write("outside/evil.md", "---\nsource_file: evil.m4a\n---\n");
  dir_.mkdir("outside/voice");
  fs::create_symlink(outside, vault_ / "Registry/2024/voice/05/link.md");
  fs::create_directory_symlink(dir_ / "outside", vault_ / "Registry/2024/voice/linked");

  const fs::path a = vault_ / "Registry/2024/voice/05/memo-a.md";
  struct Case {
    std::string reference;
    std::optional<fs::path> found;
  } cases[] = {
      {"Registry/2024/voice/05/memo-a.md", a},
      {a.string(), a},
      {"Registry/2024/voice/05/../05/memo-a.md", a},
      {" memo-a ", a},
      {"memo-a.md", a},
      {"memo-a.m4a", a},
      {"rec-a.m4a", a},
      {"/somewhere/else/rec-a.m4a", a},
      {"20240501 101010.m4a", std::nullopt},  // source_file holds a whole path, not this name
      {"Notes/n.md", std::nullopt},
      {(vault_ / "Notes/n.md").string(), std::nullopt},
      {"Registry/2024/notvoice/loose.md", std::nullopt},
      {"Registry/photos/voice/hidden.md", std::nullopt},
      {"hidden", std::nullopt},
      {"../outside/evil.md", std::nullopt},
      {outside.string(), std::nullopt},
      {"Registry/2024/voice/05/../../../../outside/evil.md", std::nullopt},
      {"Registry/2024/voice/05/link.md", std::nullopt},
      {"Registry/2024/voice/linked/evil.md", std::nullopt},
      {"evil.m4a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    auto found = find_voice_memo_record(vault_, c.reference);
    if (c.found) {
      ASSERT_TRUE(found.has_value()) << found.error().display();
      EXPECT_EQ(*found, *c.found);
    } else {
      ASSERT_FALSE(found.has_value()) << *found;
      std::string trimmed(text::trim_white_space(c.reference));
      EXPECT_EQ(found.error().message(),
                "there is no voice memo `" + trimmed +
                    "` in this vault's library (give its record, Registry/\u2026/voice/\u2026/<name>.md)");
    }
  }
  auto empty = find_voice_memo_record(vault_, "  ");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "no voice memo named");
}

TEST(MemoKind, describes_a_record_by_its_kind_or_by_the_cues) {
  auto record = [](std::optional<MemoKind> kind, std::optional<std::string> by,
                   std::optional<std::string> about, std::string transcript) {
    MemoRecord r;
    r.kind = kind;
    r.memo_kind_by = std::move(by);
    r.memo_about = std::move(about);
    r.transcript = std::move(transcript);
    return r;
  };
  using V = MemoVerdict;
  struct Case {
    std::string_view name;
    MemoRecord record;
    MemoVerdict verdict;
  } cases[] = {
      {"story", record(MemoKind::story, "person", "x", ""), {V::Story{"person"}}},
      {"story by nobody", record(MemoKind::story, std::nullopt, std::nullopt, ""), {V::Story{"someone"}}},
      {"errand",
       record(MemoKind::errand, std::nullopt, std::nullopt, "to do"),
       {V::NotStory{MemoKind::errand, "someone", ""}}},
      {"no transcript",
       record(std::nullopt, "person", std::nullopt, "  \n"),
       {V::NotRead{"it has no transcript yet"}}},
      {"cues",
       record(std::nullopt, "person", std::nullopt, "Don't forget to buy milk"),
       {V::NotStory{MemoKind::shopping, "rules", "it says buy, don t forget"}}},
      {"unread",
       record(std::nullopt, std::nullopt, std::nullopt, "we walked by the sea"),
       {V::NotRead{"nobody has read it and said what it is about"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe_memo_kind(c.record), c.verdict);
  }
}

TEST_F(MemoKindTest, checks_whether_a_memo_may_be_a_films_sound) {
  auto story = note("Registry/voice/story.md", "---\nmemo_kind: story\n---\n");
  auto errand = note("Registry/voice/errand.md",
                     "---\nmemo_kind: errand\nmemo_kind_by: person\nmemo_about: milk\n---\n");
  auto admin = note("Registry/voice/admin.md", "---\nmemo_kind: admin\n---\n");
  auto unread = note("Registry/voice/unread.md", "---\na: 1\n---\n## Transcription\n\nwe walked\n");
  auto missing = vault_ / "Registry/voice/missing.md";
  const std::string label = "the music bed (a voice memo)";
  using O = FilmMemoOutcome;
  struct Case {
    std::string_view name;
    fs::path note;
    FilmMemoNeed need;
    std::optional<std::string> asked;
    FilmMemoCheck expected;
  } cases[] = {
      {"story", story, FilmMemoNeed::required, "  ", {O::Pass, ""}},
      {"story asked", story, FilmMemoNeed::required, "use it", {O::Pass, ""}},
      {"errand asked",
       errand,
       FilmMemoNeed::optional,
       " play the milk one ",
       {O::Note, label + " is an errand (Registry/voice/errand.md), used because the person asked: \"play "
                         "the milk one\""}},
      {"errand not required",
       errand,
       FilmMemoNeed::optional,
       std::nullopt,
       {O::Refuse,
        label + " is an errand (Registry/voice/errand.md, said by person: milk): never a film's sound or "
                "subject. Leave it out, or use it only when the person asked for it in their own words "
                "(`asked`)"}},
      {"admin without about",
       admin,
       FilmMemoNeed::required,
       "",
       {O::Refuse,
        label + " is admin (Registry/voice/admin.md, said by someone): never a film's sound or subject. "
                "Leave it out, or use it only when the person asked for it in their own words (`asked`)"}},
      {"unread required",
       unread,
       FilmMemoNeed::required,
       std::nullopt,
       {O::Refuse,
        label + " has not been read (nobody has read it and said what it is about). Read it first: "
                "`memo_kind memo=Registry/voice/unread.md` shows what it says; when it is a moment of their "
                "life, record that with kind=story and what it is about, and render again"}},
      {"unread asked", unread, FilmMemoNeed::required, "this one", {O::Pass, ""}},
      {"unread not required", unread, FilmMemoNeed::optional, std::nullopt, {O::Pass, ""}},
      {"unreadable required",
       missing,
       FilmMemoNeed::required,
       std::nullopt,
       {O::Refuse, label + ": its record Registry/voice/missing.md cannot be read"}},
      {"unreadable not required", missing, FilmMemoNeed::optional, std::nullopt, {O::Pass, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_film_memo(vault_, label, c.note, c.need, c.asked), c.expected);
  }
}

TEST(MemoKind, shows_paths_relative_to_the_vault) {
  struct Case {
    std::string_view vault, path, shown;
  } cases[] = {
      {"/v", "/v/Registry/voice/m.md", "Registry/voice/m.md"},
      {"/v/", "/v//Registry/./voice/m.md", "Registry/voice/m.md"},
      {"/v", "/v/a\\b.md", "a/b.md"},
      {"/v", "/v", ""},
      {"/v", "/vault/m.md", "/vault/m.md"},
      {"/v", "/w\\x.md", "/w\\x.md"},
      {"/v", "/v/bad\xFF.md", "bad\xEF\xBF\xBD.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(vault_display_path(c.vault, c.path), c.shown);
  }
}

}  // namespace
}  // namespace lumvale::services
