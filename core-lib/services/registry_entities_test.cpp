#include "core-lib/services/registry_entities.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core-lib/services/registry_index.h"
#include "core/testing/temp_dir.h"
#include "platform/testing/scoped_env.h"

namespace lumvale::services {
namespace {

namespace fs = std::filesystem;
using std::nullopt;
using std::optional;
using std::string;

// --- the front-matter-to-row mapping ---

TEST(EntityRowFromFrontmatter, maps_keys_by_type_and_kind) {
  EntityRow person;
  person.entity_type = "person";
  person.name = "Ann";
  person.slug = "ann";
  person.date_start = "2020-01-02";
  person.is_me = true;
  person.asset_count = 12;

  struct Case {
    const char* name;
    const char* yaml;
    optional<EntityRow> expected;  // file_path, file_mtime and identity_id stay empty
  };
  auto row = [](auto edit) {
    EntityRow r;
    r.entity_type = "unknown";
    r.slug = "s";
    edit(r);
    return optional<EntityRow>(r);
  };
  const std::vector<Case> cases = {
      {"person", "entity_type: person\nname: Ann\nslug: ann\nfirst_seen: \"2020-01-02\"\nis_me: true\nphoto_count: 12",
       person},
      {"negative count falls through", "slug: s\nphoto_count: -3\nasset_count: '7'\nvisit_count: 5",
       row([](EntityRow& r) { r.asset_count = 5; })},
      {"no count is zero", "slug: s", row([](EntityRow&) {})},
      {"bare year is not a date", "entity_type: era\nslug: s\ndate_start: 1999\ndate_end: '2001'",
       row([](EntityRow& r) {
         r.entity_type = "era";
         r.date_end = "2001";
       })},
      {"group members", "entity_type: group\nslug: s\nmembers: [Ann, 5, Bob, [x]]",
       row([](EntityRow& r) {
         r.entity_type = "group";
         r.related_people = "Ann,Bob";
       })},
      {"empty members", "entity_type: group\nslug: s\nmembers: []",
       row([](EntityRow& r) {
         r.entity_type = "group";
         r.related_people = "";
       })},
      {"person members ignored", "entity_type: person\nslug: s\nmembers: [Ann]\nis_me: yes",
       row([](EntityRow& r) { r.entity_type = "person"; })},
      {"question trimmed, open", "entity_type: question\nname: N\nslug: s\nquestion: \"\\u00a0 Why? \\t\"",
       row([](EntityRow& r) {
         r.entity_type = "question";
         r.name = "Why?";
         r.status = "open";
       })},
      {"question of blanks keeps name", "entity_type: question\nname: N\nslug: s\nquestion: '  '\nstatus: dismissed",
       row([](EntityRow& r) {
         r.entity_type = "question";
         r.name = "N";
         r.status = "dismissed";
       })},
      {"type match is exact", "entity_type: Person\nslug: s\nfirst_seen: x\nis_me: true\nstatus: open",
       row([](EntityRow& r) { r.entity_type = "Person"; })},
      {"text tag and other keys", "slug: !!str s\nconfidence: high\nbest_photo_uuid: U\nnested: {a: 1}",
       row([](EntityRow& r) {
         r.confidence = "high";
         r.best_photo_uuid = "U";
       })},
      {"empty slug", "slug: ''\nname: x", nullopt},
      {"numeric slug", "slug: 12", nullopt},
      {"no slug", "name: x", nullopt},
      {"not a mapping", "- slug: s", nullopt},
      {"empty block", "", nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = entity_row_from_frontmatter(c.yaml, MissingEntityType::unknown);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, c.expected);
  }
}

TEST(EntityRowFromFrontmatter, missing_type_follows_the_caller_and_bad_yaml_fails) {
  auto empty = entity_row_from_frontmatter("slug: s\nquestion: q", MissingEntityType::empty);
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ((*empty)->entity_type, "");
  EXPECT_EQ((*empty)->status, nullopt);

  for (const char* bad : {"slug: [unclosed", "slug: a\nslug: b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(entity_row_from_frontmatter(bad, MissingEntityType::unknown));
  }
}

TEST(EntityIdentityId, is_the_first_folder_below_the_registry) {
  struct Case {
    const char* note;
    optional<string> expected;
  };
  const std::vector<Case> cases = {
      {"/v/Registry/personal/people/ann.md", "personal"},
      {"/v/Registry/.trash/people/ann.md", nullopt},
      {"/v/Other/personal/people/ann.md", nullopt},
      {"/v/Registry", nullopt},
      {"/v/RegistryX/personal/ann.md", nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(entity_identity_id("/v/Registry/", c.note), c.expected);
  }
}

// --- the operations on an open index ---

class RegistryEntities : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
      env_.set(v, (dir_ / "home").string());
    env_.set("LV_CONFIG_DIR", dir_.mkdir("vault/.scribbet").string());
    auto opened = open_registry_index(dir_ / "state/registry_index.sqlite", registry());
    ASSERT_TRUE(opened) << opened.error().display();
    index_ = *opened;
  }

  fs::path registry() const { return dir_ / "vault/Registry"; }
  fs::path note(std::string_view rel, std::string_view yaml) {
    return dir_.write("vault/Registry/" + string(rel), "---\n" + string(yaml) + "\n---\nbody\n");
  }
  void exec(std::string_view sql) {
    auto c = index_->lock();
    auto r = c->exec(sql);
    ASSERT_TRUE(r) << r.error().display();
  }
  // A bare row, as an older writer may have left it.
  void insert_row(const string& path, std::string_view type, std::string_view slug) {
    auto c = index_->lock();
    auto q = c->prepare("INSERT INTO entities (file_path, entity_type, name, slug) VALUES (?1, ?2, '', ?3)");
    ASSERT_TRUE(q);
    ASSERT_TRUE(q->bind_text(1, path));
    ASSERT_TRUE(q->bind_text(2, type));
    ASSERT_TRUE(q->bind_text(3, slug));
    ASSERT_TRUE(q->run());
  }
  // "file_path|entity_type|name|slug|date_start|status|is_me|asset_count|identity_id|mtime?" per row, by path.
  std::vector<string> rows() {
    auto c = index_->lock();
    auto q = c->prepare(
        "SELECT file_path, entity_type, name, slug, coalesce(date_start, '-'), coalesce(status, '-'), is_me, "
        "asset_count, coalesce(identity_id, '-'), file_mtime IS NOT NULL FROM entities ORDER BY file_path");
    EXPECT_TRUE(q);
    std::vector<string> out;
    while (true) {
      auto step = q->step();
      EXPECT_TRUE(step);
      if (!step || *step == utils::Statement::Step::done) break;
      string line;
      for (int i = 0; i < 10; ++i) line += (i ? "|" : "") + string(q->column_text(i));
      auto root = (dir_ / "vault/Registry/").string();
      if (line.starts_with(root)) line.erase(0, root.size());
      out.push_back(line);
    }
    return out;
  }

  testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
  std::shared_ptr<RegistryIndex> index_;
};

TEST_F(RegistryEntities, upsert_writes_the_row_of_a_note) {
  auto ann = note("personal/people/ann.md",
                  "entity_type: person\nname: Ann\nslug: ann\nfirst_seen: '2020-01-02'\nis_me: true\nphoto_count: 12");
  ASSERT_TRUE(upsert_entity_row(*index_, ann));
  EXPECT_EQ(rows(), std::vector<string>{"personal/people/ann.md|person|Ann|ann|2020-01-02|-|1|12|personal|1"});

  // No slug: success and nothing written.
  ASSERT_TRUE(upsert_entity_row(*index_, note("personal/people/x.md", "entity_type: person\nslug: ''")));
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(RegistryEntities, same_identity_and_slug_keeps_only_the_later_note) {
  ASSERT_TRUE(upsert_entity_row(*index_, note("personal/people/a.md", "slug: ann")));
  ASSERT_TRUE(upsert_entity_row(*index_, note("personal/places/b.md", "slug: ann\nentity_type: place")));
  EXPECT_EQ(rows(), std::vector<string>{"personal/places/b.md|place||ann|-|-|0|0|personal|1"});
}

TEST_F(RegistryEntities, upsert_reports_notes_it_cannot_read) {
  auto no_fm = dir_.write("vault/Registry/p/people/a.md", "just text\n");
  auto bad_yaml = note("p/people/b.md", "slug: [x");
  auto binary = dir_.write("vault/Registry/p/people/c.md", "---\nslug: \xff\n---\n");
  auto missing = registry() / "p/people/none.md";
  struct Case {
    fs::path path;
    string outer;
  };
  const std::vector<Case> cases = {
      {no_fm, "No frontmatter found in markdown"},
      {bad_yaml, "Failed to parse YAML frontmatter in " + bad_yaml.string()},
      {binary, "Failed to read entity file: " + binary.string()},
      {missing, "Failed to read entity file: " + missing.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto r = upsert_entity_row(*index_, c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outer(), c.outer);
  }
  EXPECT_TRUE(rows().empty());
}

TEST_F(RegistryEntities, delete_removes_a_row_and_accepts_a_path_without_one) {
  auto a = note("p/people/a.md", "slug: a");
  ASSERT_TRUE(upsert_entity_row(*index_, a));
  ASSERT_TRUE(delete_entity_row(*index_, a));
  ASSERT_TRUE(delete_entity_row(*index_, a));
  EXPECT_TRUE(rows().empty());
}

TEST_F(RegistryEntities, prune_deletes_only_cards_gone_from_existing_folders) {
  auto kept = note("p/questions/kept.md", "entity_type: question\nslug: kept");
  auto gone = note("p/questions/gone.md", "entity_type: question\nslug: gone");
  auto person = note("p/people/ann.md", "entity_type: person\nslug: ann");
  auto unmounted = note("q/questions/far.md", "entity_type: question\nslug: far");
  for (const auto& p : {kept, gone, person, unmounted}) ASSERT_TRUE(upsert_entity_row(*index_, p));
  fs::remove(gone);
  fs::remove(person);
  fs::remove_all(registry() / "q/questions");

  auto pruned = prune_orphaned_question_entities(*index_);
  ASSERT_TRUE(pruned) << pruned.error().display();
  EXPECT_EQ(*pruned, 1u);
  EXPECT_EQ(rows(), (std::vector<string>{"p/people/ann.md|person||ann|-|-|0|0|p|1",
                                         "p/questions/kept.md|question||kept|-|open|0|0|p|1",
                                         "q/questions/far.md|question||far|-|open|0|0|q|1"}));
}

TEST_F(RegistryEntities, prune_leaves_the_table_when_the_registry_cannot_be_listed) {
  // A card whose folder exists but whose file is gone: pruned if the guard let it through.
  auto folder = dir_.mkdir("elsewhere");
  insert_row((folder / "q.md").string(), "question", "q");
  fs::remove_all(registry());

  auto pruned = prune_orphaned_question_entities(*index_);
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 0u);
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(RegistryEntities, rebuild_pass_walks_identity_and_kind_folders) {
  note("family/people/ann.md", "entity_type: person\nslug: ann");
  note("family/people/sub/old.md", "entity_type: person\nslug: old");
  note("family/people/notes.txt", "slug: txt");
  note("family/questions/q.md", "slug: q\nquestion: Why?");
  note("family/places/noslug.md", "entity_type: place");
  note("family/events/boom.md", "entity_type: event\nslug: boom");
  note("family/other/x.md", "slug: other");
  note(".git/people/g.md", "slug: g");
  note("_unmapped/people/u.md", "slug: u");
  dir_.write("vault/Registry/loose.md", "---\nslug: loose\n---\n");
  // A row of a note deleted before the rebuild stays.
  insert_row("/gone.md", "person", "gone");
  // A note whose INSERT fails still counts.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON entities WHEN NEW.slug = 'boom' BEGIN SELECT RAISE(ABORT, 'no'); END");

  std::uint64_t count = 0;
  {
    auto c = index_->lock();
    count = index_entity_notes(c.db(), registry());
  }
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(rows(), (std::vector<string>{"/gone.md|person||gone|-|-|0|0|-|0",
                                         "family/people/ann.md|person||ann|-|-|0|0|family|1",
                                         "family/questions/q.md|||q|-|-|0|0|family|1"}));

  auto c = index_->lock();
  EXPECT_EQ(index_entity_notes(c.db(), dir_ / "no-such-folder"), 0u);
}

}  // namespace
}  // namespace lumvale::services
