#include "core-lib/services/registry_writes.h"

#include <gtest/gtest.h>

#include "core-lib/services/testing/registry_test.h"

#include <string>
#include <vector>

#include "core-lib/services/config_service.h"
#include "core-lib/services/registry_index.h"
#include "core/testing/temp_dir.h"
#include "platform/testing/scoped_env.h"

namespace lumvale::services {
namespace {

namespace fs = std::filesystem;

std::string note_text(std::string_view fields) { return "---\nstatus: done\n" + std::string(fields) + "---\n"; }

class RegistryWrites : public RegistryTest {
 protected:

  // Full-text rows whose rowid has no item row of the same path.
  std::int64_t unlinked_fts_rows() {
    return count(
        "SELECT count(*) FROM registry_fts f LEFT JOIN registry_items i ON i.rowid = f.rowid "
        "WHERE i.file_path IS NOT f.file_path");
  }
  std::int64_t fts_rows_of(const fs::path& p) {
    auto c = index_->lock();
    auto q = c->prepare("SELECT count(*) FROM registry_fts WHERE file_path = ?1");
    EXPECT_TRUE(q->bind_text(1, p.string()));
    EXPECT_TRUE(q->step());
    return q->column_int64(0);
  }

};

TEST_F(RegistryWrites, each_write_keeps_one_linked_full_text_row_per_note) {
  const auto photo = note("ann/photos/a.md", "caption: a red kite\n");
  const auto memo = note("ann/voice/b.md", "transcription: call the plumber\n");
  const auto media = note("ann/media/c.md", "media_type: video\n");  // no text: no full-text row
  for (const auto& p : {photo, memo, media, photo, memo}) ASSERT_TRUE(insert_registry_item(*index_, p));
  EXPECT_EQ(count("SELECT count(*) FROM registry_items"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM registry_fts"), 2);
  EXPECT_EQ(unlinked_fts_rows(), 0);

  struct Step {
    const char* what;
    fs::path path;
    std::string_view fields;
    std::int64_t fts_rows;
  };
  const Step steps[] = {
      {"text changes", photo, "caption: a grey heron\n", 1},
      {"text emptied", photo, "caption: ''\n", 0},
      {"text appears", media, "media_type: video\nocr_text: EXIT\n", 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    dir_.write(fs::relative(s.path, dir_.path()).string(), note_text(s.fields));
    ASSERT_TRUE(insert_registry_item(*index_, s.path));
    EXPECT_EQ(fts_rows_of(s.path), s.fts_rows);
    EXPECT_EQ(unlinked_fts_rows(), 0);
  }
  EXPECT_EQ(count("SELECT count(*) FROM registry_fts WHERE registry_fts MATCH 'heron'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM registry_fts WHERE registry_fts MATCH 'exit'"), 1);

  ASSERT_TRUE(delete_registry_item(*index_, memo));
  ASSERT_TRUE(delete_registry_item(*index_, memo));  // no row: still a success
  EXPECT_EQ(count("SELECT count(*) FROM registry_items"), 2);
  EXPECT_EQ(fts_rows_of(memo), 0);
  EXPECT_EQ(unlinked_fts_rows(), 0);
}

TEST_F(RegistryWrites, an_unreadable_note_leaves_its_row_and_full_text_row_alone) {
  const auto photo = note("ann/photos/a.md", "caption: a red kite\n");
  ASSERT_TRUE(insert_registry_item(*index_, photo));
  dir_.write("vault/Registry/ann/photos/a.md", "---\nstatus: [broken\n---\n");
  EXPECT_FALSE(insert_registry_item(*index_, photo));
  EXPECT_EQ(count("SELECT count(*) FROM registry_items WHERE caption = 'a red kite'"), 1);
  EXPECT_EQ(fts_rows_of(photo), 1);
}

TEST_F(RegistryWrites, writes_reach_a_shadow_table_while_one_exists) {
  {
    auto c = index_->lock();
    ASSERT_TRUE(c->exec("CREATE TABLE registry_items_new AS SELECT * FROM registry_items WHERE 0"));
  }
  const auto photo = note("ann/photos/a.md", "caption: a red kite\n");
  ASSERT_TRUE(insert_registry_item(*index_, photo));
  EXPECT_EQ(count("SELECT count(*) FROM registry_items_new WHERE caption = 'a red kite'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM registry_fts"), 1);  // the mirror follows the live table only
  ASSERT_TRUE(delete_registry_item(*index_, photo));
  EXPECT_EQ(count("SELECT count(*) FROM registry_items_new"), 0);
}

TEST_F(RegistryWrites, a_mirror_from_an_earlier_build_is_rekeyed_once) {
  const auto a = note("ann/photos/a.md", "caption: alpha\n");
  const auto b = note("ann/photos/b.md", "caption: beta\n");
  {
    // Full-text rows written by path, with rowids unrelated to the items'.
    auto c = index_->lock();
    auto item = c->prepare("INSERT INTO registry_items (file_path, item_type, caption) VALUES (?1, 'photo', ?2)");
    auto fts = c->prepare(
        "INSERT INTO registry_fts (rowid, file_path, caption, transcription, ocr_text) VALUES (?1, ?2, ?3, '', '')");
    ASSERT_TRUE(item && fts);
    const struct {
      fs::path path;
      const char* caption;
      std::int64_t fts_rowid;
    } rows[] = {{a, "alpha", 7}, {b, "beta", 1}};
    for (const auto& r : rows) {
      item->reset();
      fts->reset();
      ASSERT_TRUE(item->bind_text(1, r.path.string()) && item->bind_text(2, r.caption) && item->run());
      ASSERT_TRUE(fts->bind_int64(1, r.fts_rowid) && fts->bind_text(2, r.path.string()) &&
                  fts->bind_text(3, r.caption) && fts->run());
    }
    ASSERT_TRUE(c->exec("DELETE FROM index_metadata WHERE key = 'fts_rowid_link'"));
  }
  ASSERT_GT(unlinked_fts_rows(), 0);
  dir_.write("vault/Registry/ann/photos/a.md", note_text("caption: gamma\n"));
  ASSERT_TRUE(insert_registry_item(*index_, a));
  EXPECT_EQ(count("SELECT count(*) FROM registry_fts"), 2);
  EXPECT_EQ(unlinked_fts_rows(), 0);
  EXPECT_EQ(count("SELECT count(*) FROM registry_fts WHERE registry_fts MATCH 'alpha'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM index_metadata WHERE key = 'fts_rowid_link'"), 1);
}

TEST_F(RegistryWrites, photo_facts_apply_to_the_written_row) {
  {
    auto c = index_->lock();
    ASSERT_TRUE(c->exec(
        "INSERT INTO photo_facts (photo_uuid, utc_offset, location_name, no_location) VALUES ('P1', 7200, 'Quay', 1)"));
  }
  const auto photo = note("ann/photos/a.md", "photo_uuid: P1\nlatitude: 51.5\nlongitude: -0.1\n");
  ASSERT_TRUE(insert_registry_item(*index_, photo));
  EXPECT_EQ(count("SELECT count(*) FROM registry_items WHERE utc_offset = 7200 AND location_name = 'Quay' "
                  "AND no_location = 1 AND latitude IS NULL"),
            1);
}

}  // namespace
}  // namespace lumvale::services
