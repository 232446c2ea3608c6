#include "core-lib/services/registry_writes.h"

#include <sqlite3.h>

#include <utility>

#include "core-lib/services/registry_index.h"
#include "core-lib/services/registry_schema.h"
#include "core/log.h"
#include "core/text/unicode.h"

namespace lumvale::services {
namespace {

namespace fs = std::filesystem;

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::services::registry_writes");
  return l;
}

constexpr std::string_view kItemColumns =
    "file_path, item_type, captured_at, status, visual_status, audio_status, photo_uuid, cloud_identifier, "
    "media_type, is_favorite, is_hidden, caption, caption_model, caption_retry_after, transcription, "
    "voice_source, source_file, source_file_xxhash, transcription_error, transcription_accepted, "
    "duration_secs, identity_id, source_type, source_name, file_mtime, life_domains, people, latitude, "
    "longitude, locality, country, location_name, albums, triage_status, triage_is_task, triage_urgency, "
    "triage_needs_claude, triage_extracted_task, triage_reminder_created, ocr_text, device_make, "
    "device_model, title, source_clip, no_location, utc_offset, live_photo, live_video, origin, "
    "origin_app, received";
constexpr int kItemColumnCount = 51;

std::string insert_row_sql(RegistryTable table) {
  std::string sql = "INSERT OR REPLACE INTO ";
  sql += table_name(table);
  sql += " (";
  sql += kItemColumns;
  sql += ") VALUES (";
  for (int i = 1; i <= kItemColumnCount; ++i) {
    if (i > 1) sql += ", ";
    sql += "?" + std::to_string(i);
  }
  sql += ")";
  return sql;
}

constexpr std::string_view kPhotoFactsUpdate =
    "UPDATE registry_items SET utc_offset = f.utc_offset, time_zone = f.time_zone, "
    "live_photo = f.live_photo, origin = f.origin, origin_app = f.origin_app, received = f.received, "
    "location_name = COALESCE(registry_items.location_name, f.location_name), "
    "no_location = CASE WHEN f.no_location = 1 THEN 1 ELSE registry_items.no_location END, "
    "latitude = CASE WHEN f.no_location = 1 THEN NULL ELSE registry_items.latitude END, "
    "longitude = CASE WHEN f.no_location = 1 THEN NULL ELSE registry_items.longitude END "
    "FROM photo_facts f WHERE f.photo_uuid = registry_items.photo_uuid";

Result<std::optional<std::int64_t>> rowid_of(utils::Statement& find, std::string_view path_text) {
  find.reset();
  LV_RETURN_IF_ERROR(find.bind_text(1, path_text), "");
  LV_ASSIGN_OR_RETURN(auto step, find.step(), "");
  std::optional<std::int64_t> rowid;
  if (step == utils::Statement::Step::row) rowid = find.column_int64(0);
  find.reset();
  return rowid;
}

Result<void> run_with_int64(utils::Statement& statement, std::int64_t value) {
  statement.reset();
  LV_RETURN_IF_ERROR(statement.bind_int64(1, value), "");
  return statement.run();
}

Result<void> delete_by_path(utils::Database& db, RegistryTable table, std::string_view path_text) {
  LV_ASSIGN_OR_RETURN(auto statement,
                      db.prepare("DELETE FROM " + std::string(table_name(table)) + " WHERE file_path = ?1"), "");
  LV_RETURN_IF_ERROR(statement.bind_text(1, path_text), "");
  return statement.run();
}

}  // namespace

std::string_view table_name(RegistryTable table) {
  return table == RegistryTable::registry_items ? "registry_items" : "registry_items_new";
}

// --- RowBinder ---

RowBinder& RowBinder::keep(Result<void> done) {
  if (result_ && !done) result_ = std::move(done);
  ++next_;
  return *this;
}
RowBinder& RowBinder::operator()(std::string_view value) {
  // A default-constructed view has no data pointer, which SQLite would bind as NULL;
  // an empty text must stay an empty text.
  if (value.data() == nullptr) value = std::string_view("", 0);
  return result_ ? keep(statement_.bind_text(next_, value)) : keep({});
}
RowBinder& RowBinder::operator()(std::int64_t value) {
  return result_ ? keep(statement_.bind_int64(next_, value)) : keep({});
}
RowBinder& RowBinder::null() { return result_ ? keep(statement_.bind_null(next_)) : keep({}); }
RowBinder& RowBinder::operator()(const std::optional<std::string>& value) {
  return value ? (*this)(std::string_view(*value)) : null();
}
RowBinder& RowBinder::operator()(const std::optional<std::string_view>& value) {
  return value ? (*this)(*value) : null();
}
RowBinder& RowBinder::operator()(const std::optional<std::int64_t>& value) {
  return value ? (*this)(*value) : null();
}
RowBinder& RowBinder::operator()(const std::optional<bool>& value) {
  return value ? (*this)(std::int64_t{*value ? 1 : 0}) : null();
}
RowBinder& RowBinder::operator()(const std::optional<double>& value) {
  if (!value) return null();
  return result_ ? keep(statement_.bind_double(next_, *value)) : keep({});
}

// --- ItemRowWriter ---

Result<ItemRowWriter> ItemRowWriter::prepare(utils::Database& db, RegistryTable table) {
  ItemRowWriter writer(db, table);
  LV_ASSIGN_OR_RETURN(writer.insert_row_, db.prepare(insert_row_sql(table)), "");
  const bool shadow = table == RegistryTable::registry_items_new;
  // A rebuild fills its own full-text table beside its shadow table; a shadow left
  // by an older rebuild may have none, and then only the row is written.
  if (shadow && !table_exists(db, "registry_fts_new")) return writer;
  const std::string items(table_name(table));
  const std::string fts = shadow ? "registry_fts_new" : "registry_fts";
  LV_ASSIGN_OR_RETURN(writer.find_rowid_, db.prepare("SELECT rowid FROM " + items + " WHERE file_path = ?1"), "");
  LV_ASSIGN_OR_RETURN(writer.delete_fts_, db.prepare("DELETE FROM " + fts + " WHERE rowid = ?1"), "");
  // OR REPLACE: a full-text row left under this rowid by a writer that did not keep
  // the link must give way rather than fail the write.
  LV_ASSIGN_OR_RETURN(writer.insert_fts_,
                      db.prepare("INSERT OR REPLACE INTO " + fts +
                                 " (rowid, file_path, caption, transcription, ocr_text) VALUES (?1, ?2, ?3, ?4, ?5)"),
                      "");
  // The shadow table gets its photo facts when it is swapped in.
  if (shadow) return writer;
  LV_ASSIGN_OR_RETURN(writer.photo_facts_,
                      db.prepare(std::string(kPhotoFactsUpdate) + " AND registry_items.file_path = ?1"), "");
  return writer;
}

Result<void> ItemRowWriter::write(const fs::path& note) {
  LV_ASSIGN_OR_RETURN(RegistryItem item, registry_item_from_file(note), "");
  return write(item);
}

Result<void> ItemRowWriter::write(const RegistryItem& item) {
  std::optional<std::int64_t> old_rowid;
  if (find_rowid_) {
    LV_ASSIGN_OR_RETURN(old_rowid, rowid_of(*find_rowid_, item.file_path), "");
  }

  utils::Statement& insert = *insert_row_;
  insert.reset();
  RowBinder bind(insert);
  bind(std::string_view(item.file_path))(item.item_type)(item.captured_at)(item.status)(item.visual_status)(item.audio_status)(
      item.photo_uuid)(item.cloud_identifier)(item.media_type)(item.is_favorite)(item.is_hidden)(item.caption)(
      item.caption_model)(item.caption_retry_after)(item.transcription)(item.voice_source)(item.source_file)(
      item.source_file_xxhash)(item.transcription_error)(item.transcription_accepted)(item.duration_secs)(
      item.identity_id)(item.source_type)(item.source_name)(item.file_mtime)(item.life_domains)(item.people)(
      item.latitude)(item.longitude)(item.locality)(item.country)(item.location_name)(item.albums)(
      item.triage_status)(item.triage_is_task)(item.triage_urgency)(item.triage_needs_claude)(
      item.triage_extracted_task)(item.triage_reminder_created)(item.ocr_text)(item.device_make)(
      item.device_model)(item.title)(item.source_clip)(item.no_location)(item.utc_offset)(live_photo(item))(
      item.live_video)(item.origin)(item.origin_app)(item.received);
  LV_RETURN_IF_ERROR(bind.result(), "");
  LV_RETURN_IF_ERROR(insert.run(), "");
  if (!insert_fts_) return {};
  const std::int64_t new_rowid = db_->last_insert_rowid();

  if (photo_facts_) {
    photo_facts_->reset();
    LV_RETURN_IF_ERROR(photo_facts_->bind_text(1, item.file_path), "");
    LV_RETURN_IF_ERROR(photo_facts_->run(), "");
  }

  if (old_rowid) LV_RETURN_IF_ERROR(run_with_int64(*delete_fts_, *old_rowid), "");
  if (auto texts = registry_fts_texts(item)) {
    insert_fts_->reset();
    RowBinder fts(*insert_fts_);
    fts(new_rowid)(std::string_view(item.file_path))(texts->caption)(texts->transcription)(texts->ocr_text);
    LV_RETURN_IF_ERROR(fts.result(), "");
    LV_RETURN_IF_ERROR(insert_fts_->run(), "");
  }
  return {};
}

// --- single notes ---

Result<void> write_item_row(utils::Database& db, const fs::path& note, RegistryTable table) {
  LV_ASSIGN_OR_RETURN(auto writer, ItemRowWriter::prepare(db, table), "");
  return writer.write(note);
}

Result<void> upsert_registry_row(utils::Database& db, const fs::path& note) {
  return write_item_row(db, note, RegistryTable::registry_items);
}

Result<void> insert_registry_item(RegistryIndex& index, const fs::path& note) {
  // Parsed before the lock and the transaction: a note that does not read changes
  // nothing and holds nobody up.
  LV_ASSIGN_OR_RETURN(RegistryItem item, registry_item_from_file(note), "");
  auto connection = index.lock();
  utils::Database& db = connection.db();
  {
    LV_ASSIGN_OR_RETURN(auto transaction, utils::Transaction::begin(db), "");
    LV_RETURN_IF_ERROR(ensure_fts_rowid_link(db), "");
    LV_ASSIGN_OR_RETURN(auto writer, ItemRowWriter::prepare(db, RegistryTable::registry_items), "");
    LV_RETURN_IF_ERROR(writer.write(item), "");
    if (shadow_table_exists(db)) {
      LV_DEBUG(logger(), "Rebuild in progress, also inserting into registry_items_new: {}", item.file_path);
      LV_ASSIGN_OR_RETURN(auto shadow, ItemRowWriter::prepare(db, RegistryTable::registry_items_new), "");
      LV_RETURN_IF_ERROR(shadow.write(item), "");
    }
    LV_RETURN_IF_ERROR(transaction.commit(), "");
  }
  maybe_checkpoint_wal(index, db);
  return {};
}

Result<void> delete_registry_item(RegistryIndex& index, const fs::path& note) {
  const std::string path_text = text::path_text(note);
  auto connection = index.lock();
  utils::Database& db = connection.db();
  {
    LV_ASSIGN_OR_RETURN(auto transaction, utils::Transaction::begin(db), "");
    LV_RETURN_IF_ERROR(ensure_fts_rowid_link(db), "");
    LV_ASSIGN_OR_RETURN(auto find, db.prepare("SELECT rowid FROM registry_items WHERE file_path = ?1"), "");
    LV_ASSIGN_OR_RETURN(auto rowid, rowid_of(find, path_text), "");
    LV_RETURN_IF_ERROR(delete_by_path(db, RegistryTable::registry_items, path_text), "");
    if (shadow_table_exists(db)) {
      if (table_exists(db, "registry_fts_new")) {
        LV_ASSIGN_OR_RETURN(auto find_new, db.prepare("SELECT rowid FROM registry_items_new WHERE file_path = ?1"),
                            "");
        LV_ASSIGN_OR_RETURN(auto shadow_rowid, rowid_of(find_new, path_text), "");
        if (shadow_rowid) {
          LV_ASSIGN_OR_RETURN(auto drop_new, db.prepare("DELETE FROM registry_fts_new WHERE rowid = ?1"), "");
          LV_RETURN_IF_ERROR(run_with_int64(drop_new, *shadow_rowid), "");
        }
      }
      LV_RETURN_IF_ERROR(delete_by_path(db, RegistryTable::registry_items_new, path_text), "");
    }
    if (rowid) {
      LV_ASSIGN_OR_RETURN(auto drop_fts, db.prepare("DELETE FROM registry_fts WHERE rowid = ?1"), "");
      LV_RETURN_IF_ERROR(run_with_int64(drop_fts, *rowid), "");
    }
    LV_RETURN_IF_ERROR(transaction.commit(), "");
  }
  maybe_checkpoint_wal(index, db);
  return {};
}

Result<void> apply_photo_facts(utils::Database& db, std::optional<std::string_view> file_path) {
  if (!file_path) return db.exec(kPhotoFactsUpdate);
  LV_ASSIGN_OR_RETURN(auto update, db.prepare(std::string(kPhotoFactsUpdate) + " AND registry_items.file_path = ?1"),
                      "");
  LV_RETURN_IF_ERROR(update.bind_text(1, *file_path), "");
  return update.run();
}

bool table_exists(utils::Database& db, std::string_view table) {
  auto query = db.prepare("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1)");
  if (!query || !query->bind_text(1, table)) return false;
  auto step = query->step();
  return step && *step == utils::Statement::Step::row && query->column_int64(0) != 0;
}

bool shadow_table_exists(utils::Database& db) { return table_exists(db, "registry_items_new"); }

Result<void> mark_fts_rowid_link(utils::Database& db) {
  LV_ASSIGN_OR_RETURN(auto mark,
                      db.prepare("INSERT OR REPLACE INTO index_metadata (key, value) VALUES (?1, '1')"), "");
  LV_RETURN_IF_ERROR(mark.bind_text(1, kFtsRowidLinkKey), "");
  return mark.run();
}

Result<void> refill_registry_fts(utils::Database& db) {
  // A new table rather than DELETE: deleting from a full-text table re-reads and
  // re-tokenises every row to take its terms out of the index.
  LV_RETURN_IF_ERROR(db.exec("DROP TABLE IF EXISTS registry_fts"), "");
  LV_RETURN_IF_ERROR(db.exec(registry_fts_table_sql("registry_fts")), "");
  // The same test as registry_fts_texts: a row whose three texts are all empty has no
  // full-text row, whichever writer made it.
  LV_RETURN_IF_ERROR(
      db.exec("INSERT INTO registry_fts (rowid, file_path, caption, transcription, ocr_text) "
              "SELECT rowid, file_path, COALESCE(caption, ''), COALESCE(transcription, ''), "
              "COALESCE(ocr_text, '') FROM registry_items "
              "WHERE COALESCE(caption, '') != '' OR COALESCE(transcription, '') != '' "
              "OR COALESCE(ocr_text, '') != ''"),
      "");
  return mark_fts_rowid_link(db);
}

Result<void> ensure_fts_rowid_link(utils::Database& db) {
  {
    LV_ASSIGN_OR_RETURN(auto query, db.prepare("SELECT 1 FROM index_metadata WHERE key = ?1"), "");
    LV_RETURN_IF_ERROR(query.bind_text(1, kFtsRowidLinkKey), "");
    LV_ASSIGN_OR_RETURN(auto step, query.step(), "");
    if (step == utils::Statement::Step::row) return {};
  }
  LV_INFO(logger(), "Linking full-text rows to item rows (one-time re-key of registry_fts)");
  return refill_registry_fts(db);
}

}  // namespace lumvale::services
