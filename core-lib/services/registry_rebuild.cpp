#include "core-lib/services/registry_rebuild.h"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core-lib/services/registry_index.h"
#include "core-lib/services/registry_schema.h"
#include "core-lib/services/vault_discovery.h"
#include "core/log.h"
#include "platform/system_info.h"
#include "core/text/unicode.h"

namespace lumvale::services {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::services::registry_rebuild");
  return l;
}

constexpr std::string_view kShadowInsert =
    "INSERT INTO registry_items_new (file_path, item_type, captured_at, status, visual_status, audio_status, "
    "photo_uuid, cloud_identifier, media_type, is_favorite, is_hidden, caption, caption_model, "
    "caption_retry_after, transcription, voice_source, source_file, source_file_xxhash, transcript_only, "
    "transcription_error, transcription_accepted, duration_secs, time_client, time_project, time_category, "
    "time_hours, time_text, time_log_name, identity_id, source_type, source_name, life_domains, file_mtime, "
    "people, latitude, longitude, locality, country, location_name, albums, triage_status, triage_is_task, "
    "triage_urgency, triage_needs_claude, triage_extracted_task, triage_reminder_created, ocr_text, "
    "device_make, device_model, title, source_clip, no_location, utc_offset, live_photo, live_video, origin, "
    "origin_app, received) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
    "?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30, ?31, ?32, ?33, ?34, ?35, ?36, ?37, "
    "?38, ?39, ?40, ?41, ?42, ?43, ?44, ?45, ?46, ?47, ?48, ?49, ?50, ?51, ?52, ?53, ?54, ?55, ?56, ?57, ?58)";

constexpr std::string_view kPhotoFacts =
    "CREATE TABLE IF NOT EXISTS photo_facts ( photo_uuid TEXT PRIMARY KEY, utc_offset INTEGER, "
    "time_zone TEXT, live_photo INTEGER, origin TEXT, origin_app TEXT, received INTEGER, "
    "location_name TEXT, no_location INTEGER )";

void report(const IndexProgress& progress, std::uint32_t percent, std::string_view message) {
  if (progress) progress(percent, message);
}

std::string seconds_text(Clock::duration d) {
  return fmt::format("{:.6f}s", std::chrono::duration<double>(d).count());
}

std::string quoted_list(const std::vector<fs::path>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{:?}", text::path_text(paths[i]));
  }
  return out + "]";
}

// RFC 3339 in UTC with "+00:00"; fractions with the fewest of 3, 6 or 9 digits that
// show them exactly, none when they are zero.
std::string rfc3339_now() {
  const auto now = std::chrono::system_clock::now();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac % 1'000'000 == 0 && frac != 0) out += fmt::format(".{:03}", frac / 1'000'000);
  else if (frac % 1000 == 0 && frac != 0) out += fmt::format(".{:06}", frac / 1000);
  else if (frac != 0) out += fmt::format(".{:09}", frac);
  return out + "+00:00";
}

// The first entries of a list named in one log line each; the rest counted.
constexpr std::size_t kNamedInLog = 20;

void log_skipped_entries(const WalkReport& walk) {
  if (walk.skipped.empty()) return;
  LV_WARN(logger(), "Registry index build: skipped {} entries that are not readable notes", walk.skipped.size());
  for (std::size_t i = 0; i < walk.skipped.size() && i < kNamedInLog; ++i)
    LV_WARN(logger(), "Skipped {:?}: {}", text::path_text(walk.skipped[i].path), walk.skipped[i].reason);
  if (walk.skipped.size() > kNamedInLog)
    LV_WARN(logger(), "(Only first {} skipped entries were logged, {} more suppressed)", kNamedInLog,
            walk.skipped.size() - kNamedInLog);
}

// The rows of notes below folders the walk could not list, and of notes that could
// not be read just now, are carried into the shadow table as they stand, with their
// full-text rows: those notes may well still exist (a folder made unreadable for a
// moment, a sync tool mid-way), and a rebuild must never drop what it could not look
// at. A row this rebuild wrote itself stays.
Result<std::uint64_t> carry_over_rows(utils::Database& db, const std::vector<fs::path>& folders,
                                      const std::vector<fs::path>& notes) {
  if (folders.empty() && notes.empty()) return 0;
  std::string columns;
  {
    LV_ASSIGN_OR_RETURN(auto query, db.prepare("SELECT name FROM pragma_table_info('registry_items_new')"), "");
    for (;;) {
      LV_ASSIGN_OR_RETURN(auto step, query.step(), "");
      if (step == utils::Statement::Step::done) break;
      if (!columns.empty()) columns += ", ";
      columns += '"';
      columns += query.column_text(0);
      columns += '"';
    }
  }
  std::int64_t last_rowid = 0;
  {
    LV_ASSIGN_OR_RETURN(auto query, db.prepare("SELECT COALESCE(MAX(rowid), 0) FROM registry_items_new"), "");
    LV_ASSIGN_OR_RETURN(auto step, query.step(), "");
    if (step == utils::Statement::Step::row) last_rowid = query.column_int64(0);
  }
  LV_ASSIGN_OR_RETURN(auto transaction, utils::Transaction::begin(db), "");
  LV_ASSIGN_OR_RETURN(auto rows,
                      db.prepare(fmt::format("INSERT OR IGNORE INTO registry_items_new ({0}) SELECT {0} FROM "
                                             "registry_items WHERE file_path >= ?1 AND file_path < ?2 AND "
                                             "item_type != 'time_entry'",
                                             columns)),
                      "");
  // Each range is [low, high) in byte order.
  std::vector<std::pair<std::string, std::string>> ranges;
  for (const auto& folder : folders) {
    // Every path below "<folder>/" sorts from "<folder>/" up to "<folder>0" ('0'
    // follows '/').
    std::string low = text::path_text(folder);
    while (low.size() > 1 && low.ends_with('/')) low.pop_back();
    low += '/';
    std::string high = low;
    high.back() = '0';
    ranges.emplace_back(std::move(low), std::move(high));
  }
  // Only the path itself sorts from it up to it followed by U+0001.
  for (const auto& note : notes) ranges.emplace_back(text::path_text(note), text::path_text(note) + '\x01');
  std::uint64_t carried = 0;
  for (const auto& [low, high] : ranges) {
    rows.reset();
    LV_RETURN_IF_ERROR(rows.bind_text(1, low), "");
    LV_RETURN_IF_ERROR(rows.bind_text(2, high), "");
    LV_RETURN_IF_ERROR(rows.run(), "");
    carried += static_cast<std::uint64_t>(db.changes());
  }
  LV_ASSIGN_OR_RETURN(auto fts,
                      db.prepare("INSERT INTO registry_fts_new (rowid, file_path, caption, transcription, ocr_text) "
                                 "SELECT rowid, file_path, COALESCE(caption, ''), COALESCE(transcription, ''), "
                                 "COALESCE(ocr_text, '') FROM registry_items_new WHERE rowid > ?1 AND "
                                 "(COALESCE(caption, '') != '' OR COALESCE(transcription, '') != '' "
                                 "OR COALESCE(ocr_text, '') != '')"),
                      "");
  LV_RETURN_IF_ERROR(fts.bind_int64(1, last_rowid), "");
  LV_RETURN_IF_ERROR(fts.run(), "");
  LV_RETURN_IF_ERROR(transaction.commit(), "");
  return carried;
}

constexpr std::string_view kShadowFtsInsert =
    "INSERT INTO registry_fts_new (rowid, file_path, caption, transcription, ocr_text) VALUES (?1, ?2, ?3, ?4, ?5)";

// Notes are parsed and inserted in batches: the next batch is parsed on the pool while
// this thread inserts the last one, so the single-writer work hides behind the parse.
constexpr std::size_t kBatch = 2048;

// Progress from the parse and the insert interleaves; a report below the last one is
// dropped so the bar only moves forward.
class ForwardProgress {
 public:
  explicit ForwardProgress(const IndexProgress& inner) : inner_(inner) {}
  IndexProgress callback() {
    if (!inner_) return {};
    return [this](std::uint32_t percent, std::string_view message) {
      std::lock_guard lock(mutex_);
      if (percent < last_) return;
      last_ = percent;
      inner_(percent, message);
    };
  }

 private:
  const IndexProgress& inner_;
  std::mutex mutex_;
  std::uint32_t last_ = 0;
};

std::vector<std::optional<RegistryItem>> parse_range(const std::vector<fs::path>& notes, std::size_t first,
                                                     std::size_t count, RebuildParseCounters& counters) {
  std::vector<std::optional<RegistryItem>> items(count);
  // Each slot is written by one task, so the result order is the list order.
  tbb::parallel_for(std::size_t{0}, count, [&](std::size_t i) {
    // An exception must not cross the pool: the note counts as failed instead.
    try {
      items[i] = parse_file_for_rebuild(counters, notes[first + i]);
    } catch (const std::exception& e) {
      counters.errors.fetch_add(1, std::memory_order_relaxed);
      LV_WARN(logger(), "Failed to parse {:?}: {}", text::path_text(notes[first + i]), e.what());
    }
  });
  return items;
}

struct InsertTally {
  std::uint64_t inserted = 0;
  std::uint64_t failed = 0;        // parsed but not inserted
  std::uint64_t parsed = 0;
  std::uint64_t parse_errors = 0;  // notes that did not parse
  std::vector<fs::path> unreadable;  // notes that exist but could not be read
};

// One item into the shadow table and, when it has text, its full-text row under the
// same rowid.
void insert_one(utils::Database& db, utils::Statement& bulk, utils::Statement& fts, const RegistryItem& item,
                InsertTally& tally) {
  Result<void> done = insert_shadow_item(bulk, item);
  if (done) {
    if (auto texts = registry_fts_texts(item)) {
      fts.reset();
      RowBinder bind(fts);
      bind(db.last_insert_rowid())(std::string_view(item.file_path))(texts->caption)(texts->transcription)(
          texts->ocr_text);
      done = bind.result();
      if (done) done = fts.run();
    }
  }
  if (done) {
    ++tally.inserted;
  } else if (++tally.failed <= 5) {
    LV_WARN(logger(), "Failed to insert item {}: {}", item.file_path, done.error().display());
  }
}

// Steps 7 to 12: parse every note and insert the items in one transaction with
// synchronous=OFF. Photos and media come first, then voice memos, each in list order.
// The connection goes back to its next users outside any transaction and with
// synchronous=NORMAL, whatever fails.
Result<InsertTally> parse_and_insert(utils::Database& db, const std::vector<fs::path>& notes,
                                     std::size_t photo_and_media_count, const IndexProgress& progress) {
  LV_RETURN_IF_ERROR(db.exec("PRAGMA synchronous=OFF"), "");
  struct RestoreSync {
    utils::Database& db;
    ~RestoreSync() { (void)db.exec("PRAGMA synchronous=NORMAL"); }
  } restore{db};

  RebuildParseCounters counters;
  counters.total = notes.size();
  counters.progress = progress;
  const auto parse_start = Clock::now();
  LV_INFO(logger(), "Parsing files in parallel...");

  LV_ASSIGN_OR_RETURN(auto transaction, utils::Transaction::begin(db), "");
  LV_ASSIGN_OR_RETURN(auto bulk, db.prepare(kShadowInsert), "");
  LV_ASSIGN_OR_RETURN(auto fts, db.prepare(kShadowFtsInsert), "");
  InsertTally tally;
  std::size_t photo_items = 0;
  const std::uint64_t total = notes.size();
  auto parse_batch = [&](std::size_t first) {
    return parse_range(notes, first, std::min(kBatch, notes.size() - first), counters);
  };
  std::future<std::vector<std::optional<RegistryItem>>> next;
  if (!notes.empty()) next = std::async(std::launch::async, parse_batch, 0);
  for (std::size_t first = 0; first < notes.size(); first += kBatch) {
    auto batch = next.get();
    if (first + kBatch < notes.size()) next = std::async(std::launch::async, parse_batch, first + kBatch);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (!batch[i]) continue;
      ++tally.parsed;
      if (first + i < photo_and_media_count) ++photo_items;
      if (tally.parsed == 1) report(progress, 40, "Inserting into index...");
      insert_one(db, bulk, fts, *batch[i], tally);
      if (tally.inserted % 10000 == 0 && tally.inserted > 0)
        report(progress, static_cast<std::uint32_t>(40 + tally.inserted * 30 / std::max<std::uint64_t>(total, 1)),
               fmt::format("Indexing... ({}/{})", tally.inserted, total));
    }
  }
  const std::uint64_t failed = counters.errors.load();
  if (failed > 0)
    LV_ERROR(logger(), "Registry index build: {} files failed to parse (check warnings above)", failed);
  if (failed > 20) LV_ERROR(logger(), "(Only first 20 errors were logged, {} more suppressed)", failed - 20);
  LV_INFO(logger(), "Parsed {} photo files and {} voice files ({} errors) in {}", photo_items,
          tally.parsed - photo_items, failed, seconds_text(Clock::now() - parse_start));
  LV_RETURN_IF_ERROR(transaction.commit(), "");
  LV_INFO(logger(), "Prepared statement bulk insert complete: {} items ({} errors)", tally.inserted, tally.failed);
  tally.parse_errors = failed;
  tally.unreadable = std::move(counters.unreadable);
  return tally;
}

// Step 14 on, as one transaction: the old table, its indexes and its full-text rows
// give way to the new ones at one commit.
Result<void> swap_in_shadow_table(utils::Database& db, const IndexProgress& progress) {
  LV_ASSIGN_OR_RETURN(auto transaction, utils::Transaction::begin(db), "");

  // The CREATE INDEX statements the schema ran for the old table, as SQLite stored
  // them; automatic indexes (the primary key's) have none and come with the table.
  std::vector<std::string> index_sql;
  {
    LV_ASSIGN_OR_RETURN(auto query,
                        db.prepare("SELECT sql FROM sqlite_master WHERE type = 'index' AND "
                                   "tbl_name = 'registry_items' AND sql IS NOT NULL ORDER BY rowid"),
                        "");
    for (;;) {
      LV_ASSIGN_OR_RETURN(auto step, query.step(), "");
      if (step == utils::Statement::Step::done) break;
      index_sql.emplace_back(query.column_text(0));
    }
  }

  report(progress, 93, "Swapping tables...");
  LV_INFO(logger(), "Swapping tables: dropping old, renaming new...");
  LV_RETURN_IF_ERROR(db.exec("DROP TABLE IF EXISTS registry_items"), "");
  LV_RETURN_IF_ERROR(db.exec("ALTER TABLE registry_items_new RENAME TO registry_items"), "");
  LV_RETURN_IF_ERROR(db.exec(kPhotoFacts), "");
  LV_RETURN_IF_ERROR(apply_photo_facts(db, std::nullopt), "");

  report(progress, 96, "Recreating indexes...");
  for (const auto& sql : index_sql) LV_RETURN_IF_ERROR(db.exec(sql), "");

  // The full-text rows were written beside the items, under the same rowids, which
  // the rename keeps.
  LV_RETURN_IF_ERROR(db.exec("DROP TABLE IF EXISTS registry_fts"), "");
  LV_RETURN_IF_ERROR(db.exec("ALTER TABLE registry_fts_new RENAME TO registry_fts"), "");
  LV_RETURN_IF_ERROR(mark_fts_rowid_link(db), "");

  report(progress, 99, "Finalizing index...");
  {
    LV_ASSIGN_OR_RETURN(auto version,
                        db.prepare("INSERT OR REPLACE INTO index_metadata (key, value) VALUES ('schema_version', ?1)"),
                        "");
    LV_RETURN_IF_ERROR(version.bind_text(1, kRegistrySchemaVersion), "");
    LV_RETURN_IF_ERROR(version.run(), "");
    LV_ASSIGN_OR_RETURN(
        auto when, db.prepare("INSERT OR REPLACE INTO index_metadata (key, value) VALUES ('last_full_rebuild', ?1)"),
        "");
    LV_RETURN_IF_ERROR(when.bind_text(1, rfc3339_now()), "");
    LV_RETURN_IF_ERROR(when.run(), "");
  }
  return transaction.commit();
}

}  // namespace

std::string_view shadow_insert_sql() { return kShadowInsert; }

Result<void> insert_shadow_item(utils::Statement& bulk, const RegistryItem& item) {
  bulk.reset();
  RowBinder bind(bulk);
  bind(std::string_view(item.file_path))(item.item_type)(item.captured_at)(item.status)(item.visual_status)(
      item.audio_status)(item.photo_uuid)(item.cloud_identifier)(item.media_type)(item.is_favorite)(
      item.is_hidden)(item.caption)(item.caption_model)(item.caption_retry_after)(item.transcription)(
      item.voice_source)(item.source_file)(item.source_file_xxhash)(item.transcript_only)(
      item.transcription_error)(item.transcription_accepted)(item.duration_secs);
  // time_client ... time_log_name: the time-log pass writes those rows.
  for (int i = 0; i < 6; ++i) bind.null();
  bind(item.identity_id)(item.source_type)(item.source_name)(item.life_domains)(item.file_mtime)(item.people)(
      item.latitude)(item.longitude)(item.locality)(item.country)(item.location_name)(item.albums)(
      item.triage_status)(item.triage_is_task)(item.triage_urgency)(item.triage_needs_claude)(
      item.triage_extracted_task)(item.triage_reminder_created)(item.ocr_text)(item.device_make)(
      item.device_model)(item.title)(item.source_clip)(item.no_location)(item.utc_offset)(live_photo(item))(
      item.live_video)(item.origin)(item.origin_app)(item.received);
  LV_RETURN_IF_ERROR(bind.result(), "");
  return bulk.run();
}

Result<std::uint64_t> full_rebuild(RegistryIndex& index, const IndexProgress& caller_progress,
                                   const RebuildPasses& passes) {
  ForwardProgress forward(caller_progress);
  const IndexProgress progress = forward.callback();
  auto connection = index.lock();
  utils::Database& db = connection.db();
  const fs::path& registry = index.registry_folder();
  LV_INFO(logger(), "Starting stale-while-revalidate rebuild (building into temp table)...");

  report(progress, 0, "Preparing index...");
  LV_RETURN_IF_ERROR(db.exec("DROP TABLE IF EXISTS registry_items_new"), "");
  LV_RETURN_IF_ERROR(db.exec("DROP TABLE IF EXISTS registry_fts_new"), "");
  // The shadow tables must be new: "IF NOT EXISTS" would hide a table a racing
  // rebuild of another process just made.
  for (std::string create : {registry_items_table_sql("registry_items_new"), registry_fts_table_sql("registry_fts_new")}) {
    create.erase(create.find(" IF NOT EXISTS"), std::string_view(" IF NOT EXISTS").size());
    LV_RETURN_IF_ERROR(db.exec(create), "");
  }
  // A rebuild reads the whole table once per index it recreates: a cache that holds
  // the table makes those passes memory reads. Back to the default afterwards.
  LV_RETURN_IF_ERROR(db.exec("PRAGMA cache_size=-262144"), "");
  struct RestoreCache {
    utils::Database& db;
    ~RestoreCache() {
      (void)db.exec("PRAGMA cache_size=-2000; PRAGMA shrink_memory");
      platform::release_free_memory();
    }
  } restore_cache{db};

  const std::string registry_text = fmt::format("{:?}", text::path_text(registry));
  LV_INFO(logger(), "Collecting photo, voice and media directories from {}", registry_text);
  // Notes are taken only where they really lie inside the vault: a link out of it
  // must not pull another folder's files into the index.
  const VaultBounds bounds = VaultBounds::of_registry(registry);
  RebuildNoteLists lists = collect_rebuild_note_lists(registry, &bounds);
  LV_INFO(logger(), "Found {} photo directories", lists.photos_folders.size());
  LV_INFO(logger(), "Found {} voice directories: {}", lists.voice_folders.size(), quoted_list(lists.voice_folders));
  LV_INFO(logger(), "Found {} media directories: {}", lists.media_folders.size(), quoted_list(lists.media_folders));
  log_skipped_entries(lists.report);
  for (const auto& folder : lists.report.unlisted_folders)
    LV_ERROR(logger(), "Registry index build: could not list {:?}; the index keeps the rows of its notes",
             text::path_text(folder));

  report(progress, 2, "Scanning directories...");
  std::vector<fs::path> notes = std::move(lists.photo_and_media_notes);
  const std::size_t photo_and_media_count = notes.size();
  notes.insert(notes.end(), std::make_move_iterator(lists.voice_notes.begin()),
               std::make_move_iterator(lists.voice_notes.end()));
  const std::uint64_t total = notes.size();
  report(progress, 5, fmt::format("Found {} files to index", total));
  LV_INFO(logger(), "Found {} photo/media files and {} voice files to index", photo_and_media_count,
          total - photo_and_media_count);

  LV_INFO(logger(), "Inserting {} items in single transaction...", total);
  LV_ASSIGN_OR_RETURN(const InsertTally tally, parse_and_insert(db, notes, photo_and_media_count, progress), "");
  std::uint64_t rows = tally.inserted;
  const std::uint64_t failed = tally.parse_errors;
  LV_ASSIGN_OR_RETURN(const std::uint64_t carried,
                      carry_over_rows(db, lists.report.unlisted_folders, tally.unreadable),
                      "Failed to keep the rows of notes that could not be read");
  if (carried > 0) LV_WARN(logger(), "Kept {} rows of notes that could not be listed or read", carried);
  rows += carried;

  report(progress, 70, "Indexing time entries...");
  const fs::path time_logs = index.notes_folder() / "parsed-time-logs";
  std::error_code ec;
  const bool time_logs_exist = fs::exists(time_logs, ec);
  LV_INFO(logger(), "Looking for time entries at {:?} (exists: {})", text::path_text(time_logs), time_logs_exist);
  if (!time_logs_exist) {
    LV_WARN(logger(), "Time logs path does not exist: {:?}", text::path_text(time_logs));
  } else if (passes.time_logs) {
    LV_ASSIGN_OR_RETURN(const std::uint64_t m, passes.time_logs(db, time_logs, progress), "");
    LV_INFO(logger(), "Indexed {} time log entries", m);
    rows += m;
  }

  LV_RETURN_IF_ERROR(swap_in_shadow_table(db, progress), "");

  report(progress, 99, "Indexing entities...");
  const std::uint64_t entities = passes.entities ? passes.entities(db, registry) : 0;
  checkpoint_wal(db);
  report(progress, 100,
         failed == 0 ? fmt::format("Indexed {} items + {} entities", rows, entities)
                     : fmt::format("Indexed {} items + {} entities ({} files failed to parse)", rows, entities,
                                   failed));
  LV_INFO(logger(), "Index build complete: {} total items + {} entities indexed", rows, entities);
  return rows;
}

Result<std::uint64_t> run_full_rebuild(RegistryIndex& index, const IndexProgress& progress,
                                       const RebuildPasses& passes) {
  bool expected = false;
  if (!index.full_build_running().compare_exchange_strong(expected, true)) {
    LV_WARN(logger(), "Registry index build already in progress, skipping");
    LV_ASSIGN_OR_RETURN(const std::int64_t count, count_registry_items(index), "");
    return static_cast<std::uint64_t>(count);
  }
  struct ClearFlag {
    RegistryIndex& index;
    ~ClearFlag() { index.full_build_running().store(false); }
  } clear{index};

  const auto start = Clock::now();
  LV_INFO(logger(), "Building full registry index from {:?}", text::path_text(index.registry_folder()));
  LV_ASSIGN_OR_RETURN(const std::uint64_t n, full_rebuild(index, progress, passes), "");
  index.needs_full_rebuild_flag().store(false);
  LV_INFO(logger(), "Built registry index with {} items in {}", n, seconds_text(Clock::now() - start));
  return n;
}

}  // namespace lumvale::services
