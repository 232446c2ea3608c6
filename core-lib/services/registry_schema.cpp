#include "core-lib/services/registry_schema.h"

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core-lib/services/config_service.h"
#include "core-lib/services/registry_index.h"
#include "core-lib/utils/sqlite.h"
#include "core/log.h"
#include "core/models/config/derived_values.h"
#include "core/text/unicode.h"

namespace lumvale::services {

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::services::registry_schema");
  return l;
}

// --- SHA-256 (FIPS 180-4); only the photo identifier needs a digest ---

constexpr std::array<std::uint32_t, 64> kK = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

std::string sha256_hex(std::string_view data) {
  std::array<std::uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::string msg(data);
  const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  msg.push_back(static_cast<char>(0x80));
  while (msg.size() % 64 != 56) msg.push_back('\0');
  for (int i = 7; i >= 0; --i) msg.push_back(static_cast<char>((bits >> (i * 8)) & 0xff));

  for (std::size_t off = 0; off < msg.size(); off += 64) {
    std::array<std::uint32_t, 64> w{};
    for (int i = 0; i < 16; ++i) {
      const auto* p =
          reinterpret_cast<const unsigned char*>(msg.data() + off + static_cast<std::size_t>(i) * 4);
      w[i] = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    }
    for (int i = 16; i < 64; ++i) {
      std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    auto [a, b, c, d, e, f, g, hh] = h;
    for (int i = 0; i < 64; ++i) {
      std::uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kK[i] + w[i];
      std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint32_t word : h)
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(word >> shift) & 0xf]);
  return out;
}

// --- the statements ---

constexpr std::string_view kRegistryItemsColumns =
    "file_path TEXT PRIMARY KEY, item_type TEXT NOT NULL, captured_at INTEGER, status TEXT, "
    "visual_status TEXT, audio_status TEXT, photo_uuid TEXT, cloud_identifier TEXT, media_type TEXT, "
    "is_favorite INTEGER, is_hidden INTEGER, caption TEXT, caption_model TEXT, caption_retry_after INTEGER, "
    "transcription TEXT, voice_source TEXT, source_file TEXT, source_file_xxhash TEXT, transcript_only "
    "INTEGER, "
    "transcription_error TEXT, transcription_accepted INTEGER, duration_secs REAL, time_client TEXT, "
    "time_project TEXT, time_category TEXT, time_hours REAL, time_text TEXT, time_log_name TEXT, "
    "identity_id TEXT, source_type TEXT, source_name TEXT, life_domains TEXT, file_mtime INTEGER, "
    "indexed_at TEXT DEFAULT CURRENT_TIMESTAMP, people TEXT, latitude REAL, longitude REAL, locality TEXT, "
    "country TEXT, location_name TEXT, albums TEXT, triage_status TEXT, triage_is_task INTEGER, "
    "triage_urgency TEXT, triage_needs_claude INTEGER, triage_extracted_task TEXT, "
    "triage_reminder_created INTEGER, ocr_text TEXT, device_make TEXT, device_model TEXT, title TEXT, "
    "source_clip TEXT, no_location INTEGER, utc_offset INTEGER, time_zone TEXT, live_photo INTEGER, "
    "origin TEXT, origin_app TEXT, received INTEGER, live_video TEXT";

constexpr std::string_view kLaterItemColumns[] = {"transcription_error TEXT",
                                                  "transcription_accepted INTEGER",
                                                  "duration_secs REAL",
                                                  "caption_model TEXT",
                                                  "caption_retry_after INTEGER",
                                                  "device_make TEXT",
                                                  "device_model TEXT",
                                                  "title TEXT",
                                                  "source_clip TEXT",
                                                  "no_location INTEGER",
                                                  "utc_offset INTEGER",
                                                  "time_zone TEXT",
                                                  "live_photo INTEGER",
                                                  "origin TEXT",
                                                  "origin_app TEXT",
                                                  "received INTEGER",
                                                  "live_video TEXT"};

constexpr std::string_view kPhotoFacts =
    "CREATE TABLE IF NOT EXISTS photo_facts ( photo_uuid TEXT PRIMARY KEY, utc_offset INTEGER, "
    "time_zone TEXT, live_photo INTEGER, origin TEXT, origin_app TEXT, received INTEGER, "
    "location_name TEXT, no_location INTEGER )";

constexpr std::string_view kItemIndexes =
    "CREATE INDEX IF NOT EXISTS idx_captured_at ON registry_items(captured_at);"
    "CREATE INDEX IF NOT EXISTS idx_item_type ON registry_items(item_type);"
    "CREATE INDEX IF NOT EXISTS idx_status ON registry_items(status);"
    "CREATE INDEX IF NOT EXISTS idx_identity_id ON registry_items(identity_id);"
    "CREATE INDEX IF NOT EXISTS idx_photo_uuid ON registry_items(photo_uuid);"
    "CREATE INDEX IF NOT EXISTS idx_source_file ON registry_items(source_file);"
    "CREATE INDEX IF NOT EXISTS idx_cloud_identifier ON registry_items(cloud_identifier);"
    "CREATE INDEX IF NOT EXISTS idx_timeline ON registry_items(captured_at DESC, file_path);"
    "CREATE INDEX IF NOT EXISTS idx_time_client ON registry_items(time_client);"
    "CREATE INDEX IF NOT EXISTS idx_time_log_name ON registry_items(time_log_name);"
    "CREATE INDEX IF NOT EXISTS idx_source_file_xxhash ON registry_items(source_file_xxhash);"
    "CREATE INDEX IF NOT EXISTS idx_life_domains ON registry_items(life_domains);"
    "CREATE INDEX IF NOT EXISTS idx_triage_status ON registry_items(triage_status);"
    "CREATE INDEX IF NOT EXISTS idx_people ON registry_items(people);"
    "CREATE INDEX IF NOT EXISTS idx_locality ON registry_items(locality);"
    "CREATE INDEX IF NOT EXISTS idx_location_name ON registry_items(location_name);"
    "CREATE INDEX IF NOT EXISTS idx_device_model ON registry_items(device_model);";

// The transcription and caption queues pick by these states; without an index of their
// own each pick reads nearly every row of a photo library. The catch-up compares every
// note's modification time with its row's: its own small index spares it reading the
// whole table (transcripts included) each minute. They change nothing that readers
// see. A damaged older table without the columns simply goes without them until its
// rebuild.
constexpr std::string_view kQueueIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_audio_status ON registry_items(audio_status)",
    "CREATE INDEX IF NOT EXISTS idx_visual_status ON registry_items(visual_status)",
    "CREATE INDEX IF NOT EXISTS idx_catch_up ON registry_items(file_path, file_mtime) "
    "WHERE item_type != 'time_entry'",
    // The three work queues read only these small indexes (every column they use is
    // in them), never the rows with their transcripts.
    "CREATE INDEX IF NOT EXISTS idx_audio_queue ON registry_items(item_type, voice_source, captured_at, "
    "indexed_at, file_path) WHERE audio_status = 'pending'",
    "CREATE INDEX IF NOT EXISTS idx_visual_queue ON registry_items(item_type, caption_retry_after, captured_at, "
    "file_path) WHERE visual_status = 'pending'",
    "CREATE INDEX IF NOT EXISTS idx_triage_queue ON registry_items(captured_at, item_type, audio_status, "
    "visual_status, file_path) WHERE triage_status IS NULL"};

constexpr std::string_view kFtsColumns =
    "file_path UNINDEXED, caption, transcription, ocr_text, tokenize='unicode61 remove_diacritics 2'";

constexpr std::string_view kEntities =
    "CREATE TABLE IF NOT EXISTS entities ( file_path TEXT PRIMARY KEY, entity_type TEXT NOT NULL, "
    "name TEXT NOT NULL, slug TEXT NOT NULL, date_start TEXT, date_end TEXT, confidence TEXT, "
    "related_people TEXT, related_places TEXT, asset_count INTEGER DEFAULT 0, file_mtime INTEGER, "
    "indexed_at TEXT DEFAULT CURRENT_TIMESTAMP )";

constexpr std::string_view kEntityIndexes =
    "DROP INDEX IF EXISTS idx_entities_slug_unique;"
    "CREATE INDEX IF NOT EXISTS idx_entities_type ON entities(entity_type);"
    "CREATE INDEX IF NOT EXISTS idx_entities_slug ON entities(slug);"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_entities_identity_slug_unique ON entities(identity_id, slug);"
    "CREATE INDEX IF NOT EXISTS idx_entities_identity_id ON entities(identity_id);";

constexpr std::string_view kDropSocialGraph =
    "DROP TABLE IF EXISTS social_graph_yearly_counts;"
    "DROP TABLE IF EXISTS social_graph_cooccurrence;"
    "DROP TABLE IF EXISTS social_graph_places;"
    "DROP TABLE IF EXISTS social_graph_place_countries;";

constexpr std::string_view kSocialGraph =
    "CREATE TABLE IF NOT EXISTS social_graph_yearly_counts ( identity_id TEXT NOT NULL, "
    "person_name TEXT NOT NULL, year INTEGER NOT NULL, photo_count INTEGER NOT NULL, "
    "PRIMARY KEY (identity_id, person_name, year) );"
    "CREATE TABLE IF NOT EXISTS social_graph_cooccurrence ( identity_id TEXT NOT NULL, "
    "person_a TEXT NOT NULL, person_b TEXT NOT NULL, year INTEGER NOT NULL, count INTEGER NOT NULL, "
    "PRIMARY KEY (identity_id, person_a, person_b, year) );"
    "CREATE TABLE IF NOT EXISTS social_graph_places ( identity_id TEXT NOT NULL, "
    "place_name TEXT NOT NULL, year_month TEXT NOT NULL, photo_count INTEGER NOT NULL, "
    "PRIMARY KEY (identity_id, place_name, year_month) );"
    "CREATE TABLE IF NOT EXISTS social_graph_place_countries ( identity_id TEXT NOT NULL, "
    "place_name TEXT NOT NULL, country_code TEXT NOT NULL, PRIMARY KEY (identity_id, place_name) );";

#define LV_PCM_COLUMNS                                                                                \
  "line_key TEXT NOT NULL, books TEXT NOT NULL DEFAULT '', period TEXT, kind TEXT, "                  \
  "sort_order INTEGER DEFAULT 0, date TEXT, vendor TEXT, amount REAL, currency TEXT, category TEXT, " \
  "receipt_path TEXT, staged_as TEXT, confidence TEXT, status TEXT, question_slug TEXT, label TEXT, " \
  "source TEXT, detail TEXT, why TEXT, photo_uuid TEXT, instrument TEXT, allocation TEXT, "           \
  "updated_at TEXT, file_path TEXT, PRIMARY KEY (books, line_key)"
#define LV_PCM_INDEXES                                                           \
  "CREATE INDEX IF NOT EXISTS idx_pcm_period ON period_close_materials(period);" \
  "CREATE INDEX IF NOT EXISTS idx_pcm_date ON period_close_materials(date);"
#define LV_PCR_FIRST_COLUMNS                                                                \
  "books TEXT NOT NULL DEFAULT '', period TEXT NOT NULL, phase TEXT, steps TEXT, "          \
  "current_activity TEXT, status TEXT, accountant TEXT, started_at TEXT, updated_at TEXT, " \
  "file_path TEXT"

constexpr std::string_view kPeriodClose =
    "CREATE TABLE IF NOT EXISTS period_close_runs ( " LV_PCR_FIRST_COLUMNS
    ", PRIMARY KEY (books, period) );"
    "CREATE TABLE IF NOT EXISTS period_close_materials ( " LV_PCM_COLUMNS " );" LV_PCM_INDEXES;

constexpr std::string_view kLaterMaterialColumns[] = {"label",      "source",     "detail",     "why",
                                                      "photo_uuid", "instrument", "allocation", "staged_as"};

constexpr std::string_view kRebuildPeriodCloseRuns =
    "DROP TABLE IF EXISTS period_close_runs;"
    "CREATE TABLE period_close_runs ( " LV_PCR_FIRST_COLUMNS
    ", closed_via TEXT, interruptions TEXT, PRIMARY KEY (books, period) );";

constexpr std::string_view kRebuildPeriodCloseMaterials =
    "DROP TABLE IF EXISTS period_close_materials;"
    "CREATE TABLE period_close_materials ( " LV_PCM_COLUMNS " );" LV_PCM_INDEXES;

#undef LV_PCM_COLUMNS
#undef LV_PCM_INDEXES
#undef LV_PCR_FIRST_COLUMNS

// An ALTER that adds a column already there fails with SQLITE_ERROR ("duplicate column
// name"), which is how an up-to-date table is passed over. Any other failure (busy,
// I/O, damage) is not a statement about the column and must reach the caller: dropping
// it would leave a table without the column and every later query failing.
Result<void> exec_ignoring_sql_error(utils::Database& db, std::string_view sql) {
  auto done = db.exec(sql);
  if (!done && utils::sqlite_primary_code(done.error()) != SQLITE_ERROR) return fail(std::move(done.error()));
  return {};
}

bool is_sql_error(const Error& error) { return utils::sqlite_primary_code(error) == SQLITE_ERROR; }

// Step 6: photo rows without an identifier get the one derived from their source file.
Result<void> backfill_photo_uuids(utils::Database& db) {
  std::vector<std::pair<std::string, std::string>> pairs;
  {
    LV_ASSIGN_OR_RETURN(
        auto select,
        db.prepare("SELECT file_path, source_file FROM registry_items WHERE item_type = 'photo' "
                   "AND (photo_uuid IS NULL OR photo_uuid = '') AND source_file IS NOT NULL "
                   "AND source_file != ''"),
        "");
    for (;;) {
      LV_ASSIGN_OR_RETURN(auto step, select.step(), "");
      if (step == utils::Statement::Step::done) break;
      if (select.column_type(0) != SQLITE_TEXT || select.column_type(1) != SQLITE_TEXT) continue;
      pairs.emplace_back(select.column_text(0), select.column_text(1));
    }
  }
  if (pairs.empty()) return {};
  LV_ASSIGN_OR_RETURN(auto update,
                      db.prepare("UPDATE registry_items SET photo_uuid = ?1 WHERE file_path = ?2"), "");
  for (const auto& [file_path, source_file] : pairs) {
    auto uuid = derived_photo_uuid("photo", source_file);
    if (!uuid) continue;
    update.reset();
    LV_RETURN_IF_ERROR(update.bind_text(1, *uuid), "");
    LV_RETURN_IF_ERROR(update.bind_text(2, file_path), "");
    LV_RETURN_IF_ERROR(update.run(), "");
  }
  return {};
}

// Step 14: the social-graph caches were once global; a table without identity_id is
// an outdated layout and is dropped (it holds only derived counts).
Result<void> check_social_graph_layout(utils::Database& db) {
  auto info = db.prepare("PRAGMA table_info(social_graph_yearly_counts)");
  if (!info) return {};
  bool has_identity = false;
  for (;;) {
    auto step = info->step();
    if (!step) return {};
    if (*step == utils::Statement::Step::done) break;
    if (info->column_type(1) == SQLITE_TEXT && info->column_text(1) == "identity_id") has_identity = true;
  }
  if (has_identity) return {};
  LV_INFO(logger(),
          "Migrating social_graph_* cache tables to be identity-scoped (dropping stale global cache)");
  return db.exec(kDropSocialGraph);
}

// Step 15: rows derived from data files carry no identity of their own; they belong to
// the vault's owner. Every failure here is dropped: it is a repair that the next open
// runs again.
void stamp_owner_identity(utils::Database& db) {
  auto config = load_app_config();
  if (!config) return;
  const config::Identity* identity = config::default_identity(*config);
  if (!identity) return;
  auto update = db.prepare(
      "UPDATE registry_items SET identity_id = ?1 WHERE item_type IN ('time_entry', 'breadcrumb') "
      "AND (identity_id IS NULL OR identity_id = '')");
  if (!update || !update->bind_text(1, identity->id) || !update->run()) return;
  if (auto changed = db.changes(); changed > 0)
    LV_INFO(logger(), "Stamped {} Notes-derived rows with owner identity '{}'", changed, identity->id);
}

Result<void> migrate_period_close_keys(utils::Database& db) {
  if (auto probe = db.prepare("SELECT books FROM period_close_runs LIMIT 1"); !probe) {
    // Only "no such column" means the old layout; a busy or damaged file is not one.
    if (!is_sql_error(probe.error())) return fail(std::move(probe.error()));
    LV_INFO(logger(), "period_close_runs: migrating to composite key (books, period)");
    LV_RETURN_IF_ERROR(db.exec(kRebuildPeriodCloseRuns), "");
  }

  bool keyed = false;
  {
    LV_ASSIGN_OR_RETURN(
        auto query,
        db.prepare("SELECT sql FROM sqlite_master WHERE type='table' AND name='period_close_materials'"), "");
    LV_ASSIGN_OR_RETURN(auto step, query.step(), "");
    keyed = step == utils::Statement::Step::row && query.column_type(0) == SQLITE_TEXT &&
            query.column_text(0).find("PRIMARY KEY (books, line_key)") != std::string_view::npos;
  }
  if (!keyed) {
    LV_INFO(logger(), "period_close_materials: migrating to composite key (books, line_key)");
    LV_RETURN_IF_ERROR(db.exec(kRebuildPeriodCloseMaterials), "");
  }
  return {};
}

// Step 21. The stored version stays as it is on a mismatch: the full rebuild writes
// the new one only once the rows match it.
Result<void> check_schema_version(RegistryIndex& index, utils::Database& db) {
  std::string problem;
  {
    LV_ASSIGN_OR_RETURN(auto query,
                        db.prepare("SELECT value FROM index_metadata WHERE key = 'schema_version'"), "");
    auto step = query.step();
    if (!step) {
      if (!is_sql_error(step.error())) return fail(std::move(step.error()));
      problem = step.error().display();
    } else if (*step == utils::Statement::Step::done) {
      problem = "Query returned no rows";
    } else if (query.column_type(0) != SQLITE_TEXT) {
      problem = "the stored value is not text";
    } else {
      std::string value(query.column_text(0));
      if (value == kRegistrySchemaVersion) {
        LV_DEBUG(logger(), "Registry index schema version {} is current", value);
      } else {
        LV_INFO(logger(), "Registry index schema version mismatch: have {}, need {}. Flagging for rebuild.",
                value, kRegistrySchemaVersion);
        index.needs_full_rebuild_flag().store(true);
      }
      return {};
    }
  }
  LV_INFO(logger(), "No schema version found ({}). Setting version {} and flagging for rebuild.", problem,
          kRegistrySchemaVersion);
  LV_ASSIGN_OR_RETURN(
      auto insert,
      db.prepare("INSERT OR REPLACE INTO index_metadata (key, value) VALUES ('schema_version', ?1)"), "");
  LV_RETURN_IF_ERROR(insert.bind_text(1, kRegistrySchemaVersion), "");
  LV_RETURN_IF_ERROR(insert.run(), "");
  index.needs_full_rebuild_flag().store(true);
  return {};
}

Result<void> run_schema_steps(RegistryIndex& index, utils::Database& db) {
  LV_RETURN_IF_ERROR(
      db.exec("CREATE TABLE IF NOT EXISTS index_metadata ( key TEXT PRIMARY KEY, value TEXT )"), "");
  LV_RETURN_IF_ERROR(db.exec(registry_items_table_sql("registry_items")), "");
  for (std::string_view column : kLaterItemColumns)
    LV_RETURN_IF_ERROR(
        exec_ignoring_sql_error(db, "ALTER TABLE registry_items ADD COLUMN " + std::string(column)), "");
  LV_RETURN_IF_ERROR(db.exec(kPhotoFacts), "");
  LV_RETURN_IF_ERROR(db.exec("UPDATE registry_items SET latitude = NULL, longitude = NULL, no_location = 1 "
                             "WHERE latitude = 0 AND longitude = 0"),
                     "");
  LV_RETURN_IF_ERROR(backfill_photo_uuids(db), "");
  LV_RETURN_IF_ERROR(db.exec(kItemIndexes), "");
  for (std::string_view sql : kQueueIndexes) LV_RETURN_IF_ERROR(exec_ignoring_sql_error(db, std::string(sql)), "");
  LV_RETURN_IF_ERROR(db.exec(registry_fts_table_sql("registry_fts")), "");
  LV_RETURN_IF_ERROR(db.exec(kEntities), "");
  LV_RETURN_IF_ERROR(exec_ignoring_sql_error(db, "ALTER TABLE entities ADD COLUMN identity_id TEXT"), "");
  LV_RETURN_IF_ERROR(db.exec(kEntityIndexes), "");
  LV_RETURN_IF_ERROR(exec_ignoring_sql_error(db, "ALTER TABLE entities ADD COLUMN status TEXT"), "");
  LV_RETURN_IF_ERROR(db.exec("CREATE INDEX IF NOT EXISTS idx_entities_status ON entities(status);"), "");
  LV_RETURN_IF_ERROR(exec_ignoring_sql_error(db, "ALTER TABLE entities ADD COLUMN is_me INTEGER DEFAULT 0"),
                     "");
  LV_RETURN_IF_ERROR(exec_ignoring_sql_error(db, "ALTER TABLE entities ADD COLUMN best_photo_uuid TEXT"), "");
  LV_RETURN_IF_ERROR(check_social_graph_layout(db), "");
  stamp_owner_identity(db);
  LV_RETURN_IF_ERROR(db.exec(kSocialGraph), "");
  LV_RETURN_IF_ERROR(db.exec(kPeriodClose), "");
  for (std::string_view column : kLaterMaterialColumns)
    LV_RETURN_IF_ERROR(exec_ignoring_sql_error(db, "ALTER TABLE period_close_materials ADD COLUMN " +
                                                       std::string(column) + " TEXT"),
                       "");
  LV_RETURN_IF_ERROR(exec_ignoring_sql_error(db, "ALTER TABLE period_close_runs ADD COLUMN closed_via TEXT"),
                     "");
  LV_RETURN_IF_ERROR(
      exec_ignoring_sql_error(db, "ALTER TABLE period_close_runs ADD COLUMN interruptions TEXT"), "");
  LV_RETURN_IF_ERROR(exec_ignoring_sql_error(
                         db, "ALTER TABLE period_close_materials ADD COLUMN books TEXT NOT NULL DEFAULT ''"),
                     "");
  LV_RETURN_IF_ERROR(migrate_period_close_keys(db), "");
  return check_schema_version(index, db);
}

}  // namespace

std::string registry_items_table_sql(std::string_view table) {
  std::string sql = "CREATE TABLE IF NOT EXISTS ";
  sql += table;
  sql += " ( ";
  sql += kRegistryItemsColumns;
  sql += " )";
  return sql;
}

std::string registry_fts_table_sql(std::string_view table) {
  std::string sql = "CREATE VIRTUAL TABLE IF NOT EXISTS ";
  sql += table;
  sql += " USING fts5( ";
  sql += kFtsColumns;
  sql += " )";
  return sql;
}

Result<void> ensure_schema(RegistryIndex& index) {
  auto connection = index.lock();
  return run_schema_steps(index, connection.db());
}

std::optional<std::string> derived_photo_uuid(std::string_view item_type,
                                              const std::optional<std::string>& source_file) {
  if (item_type != "photo" || !source_file) return std::nullopt;
  std::string_view trimmed = text::trim_white_space(*source_file);
  if (trimmed.empty()) return std::nullopt;
  std::string hex = sha256_hex(trimmed);
  std::string out;
  out.reserve(36);
  static constexpr std::pair<std::size_t, std::size_t> kGroups[] = {
      {0, 8}, {8, 4}, {12, 4}, {16, 4}, {20, 12}};
  for (const auto& [start, length] : kGroups) {
    if (!out.empty()) out.push_back('-');
    for (char c : std::string_view(hex).substr(start, length))
      out.push_back(c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

}  // namespace lumvale::services
