#include "core-lib/services/registry_schema.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core-lib/services/config_service.h"
#include "core-lib/services/registry_index.h"
#include "core-lib/services/testing/registry_test.h"
#include "core-lib/utils/sqlite.h"
#include "core/testing/temp_dir.h"
#include "platform/testing/scoped_env.h"

namespace lumvale::services {
namespace {

namespace fs = std::filesystem;
using utils::Database;
using utils::Statement;

class RegistrySchemaTest : public RegistryEnvTest {
 protected:

  // A connection of its own, as another process would have.
  Database raw() {
    fs::create_directories(db_path().parent_path());
    auto db = Database::open(db_path(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(db);
    return std::move(*db);
  }

  static std::vector<std::string> strings(Database& db, const std::string& sql) {
    std::vector<std::string> out;
    auto query = db.prepare(sql);
    EXPECT_TRUE(query) << sql;
    if (!query) return out;
    while (*query->step() == Statement::Step::row)
      out.emplace_back(query->column_is_null(0) ? "<null>" : std::string(query->column_text(0)));
    return out;
  }

};

TEST_F(RegistrySchemaTest, a_fresh_index_has_every_table_and_index_and_version_20) {
  auto index = open_registry_index(db_path(), dir_ / "vault/Registry");
  ASSERT_TRUE(index) << index.error().display();
  EXPECT_TRUE((*index)->needs_full_rebuild_flag().load());

  Database db = raw();
  EXPECT_EQ(strings(db, "SELECT value FROM index_metadata WHERE key = 'schema_version'"),
            std::vector<std::string>{"20"});
  auto tables = strings(db, "SELECT name FROM sqlite_master WHERE type = 'table'");
  std::set<std::string> have(tables.begin(), tables.end());
  for (const char* name : {"index_metadata", "registry_items", "photo_facts", "registry_fts", "entities",
                           "social_graph_yearly_counts", "social_graph_cooccurrence", "social_graph_places",
                           "social_graph_place_countries", "period_close_runs", "period_close_materials"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(have.count(name));
  }
  EXPECT_FALSE(have.count("registry_items_new")) << "the shadow table belongs to the full rebuild";

  auto indexes =
      strings(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY name");
  std::vector<std::string> expected = {"idx_audio_queue",
                                       "idx_audio_status",
                                       "idx_captured_at",
                                       "idx_catch_up",
                                       "idx_cloud_identifier",
                                       "idx_device_model",
                                       "idx_entities_identity_id",
                                       "idx_entities_identity_slug_unique",
                                       "idx_entities_slug",
                                       "idx_entities_status",
                                       "idx_entities_type",
                                       "idx_identity_id",
                                       "idx_item_type",
                                       "idx_life_domains",
                                       "idx_locality",
                                       "idx_location_name",
                                       "idx_pcm_date",
                                       "idx_pcm_period",
                                       "idx_people",
                                       "idx_photo_uuid",
                                       "idx_source_file",
                                       "idx_source_file_xxhash",
                                       "idx_status",
                                       "idx_time_client",
                                       "idx_time_log_name",
                                       "idx_timeline",
                                       "idx_triage_queue",
                                       "idx_triage_status",
                                       "idx_visual_queue",
                                       "idx_visual_status"};
  EXPECT_EQ(indexes, expected);

  auto columns = strings(db, "SELECT name FROM pragma_table_info('registry_items')");
  ASSERT_EQ(columns.size(), 60u);
  EXPECT_EQ(columns[0], "file_path");
  EXPECT_EQ(columns[33], "indexed_at");
  EXPECT_EQ(columns[59], "live_video");
  EXPECT_EQ(strings(db, "SELECT COUNT(*) FROM pragma_table_info('entities')"),
            std::vector<std::string>{"16"});
  EXPECT_EQ(strings(db, "SELECT COUNT(*) FROM pragma_table_info('period_close_runs')"),
            std::vector<std::string>{"12"});
  EXPECT_EQ(strings(db, "SELECT COUNT(*) FROM pragma_table_info('period_close_materials')"),
            std::vector<std::string>{"24"});
}

TEST_F(RegistrySchemaTest, upgrades_an_older_database_in_place_and_repairs_its_rows) {
  {
    Database db = raw();
    ASSERT_TRUE(db.exec(
        "CREATE TABLE index_metadata (key TEXT PRIMARY KEY, value TEXT);"
        "INSERT INTO index_metadata VALUES ('schema_version', '020');"
        "CREATE TABLE registry_items (file_path TEXT PRIMARY KEY, item_type TEXT NOT NULL, captured_at "
        "INTEGER,"
        " status TEXT, photo_uuid TEXT, cloud_identifier TEXT, source_file TEXT, source_file_xxhash TEXT,"
        " time_client TEXT, time_log_name TEXT, identity_id TEXT, life_domains TEXT, people TEXT, latitude "
        "REAL,"
        " longitude REAL, locality TEXT, location_name TEXT, triage_status TEXT);"
        "INSERT INTO registry_items (file_path, item_type, latitude, longitude) VALUES ('zero', 'photo', 0, "
        "0);"
        "INSERT INTO registry_items (file_path, item_type, latitude, longitude) VALUES ('lon5', 'photo', 0, "
        "5);"
        "INSERT INTO registry_items (file_path, item_type, photo_uuid, source_file)"
        "  VALUES ('padded', 'photo', '', '  /p/a.jpg ');"
        "INSERT INTO registry_items (file_path, item_type, source_file) VALUES ('blank', 'photo', '   ');"
        "INSERT INTO registry_items (file_path, item_type, source_file) VALUES ('video', 'video', "
        "'/p/v.mov');"
        "CREATE TABLE period_close_runs (period TEXT PRIMARY KEY, phase TEXT);"
        "INSERT INTO period_close_runs VALUES ('2024-01', 'x');"
        "CREATE TABLE period_close_materials (line_key TEXT NOT NULL, books TEXT NOT NULL DEFAULT '',"
        " period TEXT, date TEXT, PRIMARY KEY(books,line_key));"
        "INSERT INTO period_close_materials (line_key, period) VALUES ('k', '2024-01');"));
  }
  auto index = open_registry_index(db_path(), dir_ / "vault/Registry");
  ASSERT_TRUE(index) << index.error().display();
  EXPECT_TRUE(needs_full_rebuild(**index)) << "020 is not 20";

  Database db = raw();
  EXPECT_EQ(strings(db, "SELECT value FROM index_metadata"), std::vector<std::string>{"020"})
      << "the rebuild, not the schema step, writes the new version";
  EXPECT_EQ(strings(db, "SELECT COUNT(*) FROM pragma_table_info('registry_items')"),
            std::vector<std::string>{"35"});
  EXPECT_EQ(strings(db,
                    "SELECT COALESCE(latitude, 'null') || ',' || COALESCE(no_location, 'null') FROM "
                    "registry_items WHERE file_path IN ('zero', 'lon5') ORDER BY file_path"),
            (std::vector<std::string>{"0.0,null", "null,1"}));
  EXPECT_EQ(strings(db,
                    "SELECT photo_uuid FROM registry_items WHERE file_path IN ('padded', 'blank', 'video') "
                    "ORDER BY file_path"),
            (std::vector<std::string>{"<null>", *derived_photo_uuid("photo", "/p/a.jpg"), "<null>"}));
  EXPECT_EQ(strings(db, "SELECT COUNT(*) FROM period_close_runs"), std::vector<std::string>{"0"});
  EXPECT_EQ(strings(db, "SELECT COUNT(*) FROM period_close_materials"), std::vector<std::string>{"0"})
      << "a key written with other spacing is an old layout";
  EXPECT_EQ(strings(db, "SELECT COUNT(*) FROM pragma_table_info('period_close_runs') WHERE name = 'books'"),
            std::vector<std::string>{"1"});
}

TEST_F(RegistrySchemaTest, a_schema_that_cannot_be_applied_is_reported_and_the_file_kept) {
  // Two entities sharing an identity and a slug make the unique index fail. That is a
  // constraint of the rows, not damage of the file: the open fails, nothing is moved.
  {
    Database db = raw();
    ASSERT_TRUE(db.exec(
        "CREATE TABLE entities (file_path TEXT PRIMARY KEY, entity_type TEXT NOT NULL, name TEXT NOT NULL,"
        " slug TEXT NOT NULL, identity_id TEXT);"
        "INSERT INTO entities VALUES ('a', 'person', 'A', 'same', 'me'), ('b', 'person', 'B', 'same', "
        "'me');"));
  }
  auto index = open_registry_index(db_path(), dir_ / "vault/Registry");
  ASSERT_FALSE(index);
  EXPECT_EQ(utils::sqlite_primary_code(index.error()), SQLITE_CONSTRAINT) << index.error().display();
  EXPECT_FALSE(fs::exists(dir_ / "state/registry_index.sqlite.corrupt"));
  Database db = raw();
  EXPECT_EQ(strings(db, "SELECT COUNT(*) FROM entities"), std::vector<std::string>{"2"});
}

TEST(DerivedPhotoUuid, is_the_grouped_upper_case_digest_of_the_trimmed_path) {
  // SHA-256("abc") = ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad
  const std::string abc = "BA7816BF-8F01-CFEA-4141-40DE5DAE2223";
  // A 56-byte input needs a second padding block.
  const std::string two_blocks = "248D6A61-D206-38B8-E5C0-26930C3E6039";
  struct Case {
    std::string item_type;
    std::optional<std::string> source;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"photo", "abc", abc},
      {"photo", " \t abc\u3000\n", abc},
      {"photo", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", two_blocks},
      {"photo", "  \u00a0 ", std::nullopt},
      {"photo", std::nullopt, std::nullopt},
      {"video", "abc", std::nullopt},
      {"Photo", "abc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item_type + " " + c.source.value_or("<none>"));
    EXPECT_EQ(derived_photo_uuid(c.item_type, c.source), c.expected);
  }
}

}  // namespace
}  // namespace lumvale::services
