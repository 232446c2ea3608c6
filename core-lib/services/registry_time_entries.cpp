#include "core-lib/services/registry_time_entries.h"

#include "core-lib/utils/local_days.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <limits>
#include <sstream>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core-lib/services/config_service.h"
#include "core-lib/services/registry_index.h"
#include "core-lib/services/vault_discovery.h"
#include "core/log.h"
#include "core/text/time_text.h"
#include "core/models/config/derived_values.h"
#include "core/text/unicode.h"
#include "platform/file_read.h"

namespace lumvale::services {

namespace fs = std::filesystem;

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::services::registry_time_entries");
  return l;
}

constexpr std::string_view kBreadcrumb = "breadcrumb";
constexpr std::string_view kTimeEntry = "time_entry";
constexpr std::uint64_t kInsertLogEvery = 50000;

// A time log gathers months of entries in one file: it may be far larger than a note,
// yet a stray huge file must not take all memory either.
constexpr std::uint64_t kMaxTimeLogBytes = 256ull << 20;

Result<std::string> read_text_file(const fs::path& path) {
  LV_ASSIGN_OR_RETURN(platform::RegularFile file, platform::read_regular_file(path, kMaxTimeLogBytes),
                      "open " + text::path_text(path));
  if (!text::is_valid_utf8(file.bytes)) return fail("stream did not contain valid UTF-8");
  return std::move(file.bytes);
}

std::string time_log_name_of(const fs::path& data_file) {
  const std::string name = data_file.parent_path().filename().native();
  if (name.empty() || !text::is_valid_utf8(name)) return "unknown";
  return name;
}

std::string entry_path(std::string_view path_text, std::size_t position) {
  return fmt::format("{}#entry-{}", path_text, position);
}

TimeLogRow make_row(const TimeLogEntryFields& entry, bool breadcrumb, std::string item_type,
                    std::string file_path, const std::string& time_log_name) {
  TimeLogRow row;
  row.captured_at = entry.ts;
  row.file_path = std::move(file_path);
  row.time_client = breadcrumb ? entry.source : entry.client;
  row.time_project = breadcrumb ? entry.source_detail : entry.project;
  row.time_category = breadcrumb ? std::string() : entry.category;
  row.time_text = entry.text;
  row.time_log_name = time_log_name;
  row.item_type = std::move(item_type);
  row.time_hours = entry.hours;
  return row;
}

// The id of the default identity, or none when the configuration cannot be loaded
// (the rows are still worth writing; the schema step fills missing identities later).
std::optional<std::string> default_identity_id() {
  auto config = load_app_config();
  if (!config) return std::nullopt;
  const config::Identity* identity = config::default_identity(*config);
  if (!identity) return std::nullopt;
  return identity->id;
}

// `text` as a LIKE pattern that matches only itself.
std::string like_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

// --- listing ---

using utils::local_date_text;
using utils::local_day_start;
using utils::parse_day;
using utils::saturating_int64;

bool present(const std::optional<std::string>& value) { return value && !value->empty(); }

enum class ListKind { time_entries, breadcrumbs };

struct ListRow {
  std::string file_path;
  std::optional<double> captured_at;
  std::optional<std::string> client, project, category;
  std::optional<double> hours;
  std::optional<std::string> text, time_log_name;
};

Result<ListRow> read_list_row(const utils::Statement& stmt, ListKind kind) {
  ListRow row;
  int c = 0;
  LV_ASSIGN_OR_RETURN(row.file_path, read_text_column(stmt, c++), "");
  LV_ASSIGN_OR_RETURN(row.captured_at, read_optional_real_column(stmt, c++), "");
  LV_ASSIGN_OR_RETURN(row.client, read_optional_text_column(stmt, c++), "");
  LV_ASSIGN_OR_RETURN(row.project, read_optional_text_column(stmt, c++), "");
  if (kind == ListKind::time_entries) {
    LV_ASSIGN_OR_RETURN(row.category, read_optional_text_column(stmt, c++), "");
  }
  LV_ASSIGN_OR_RETURN(row.hours, read_optional_real_column(stmt, c++), "");
  LV_ASSIGN_OR_RETURN(row.text, read_optional_text_column(stmt, c++), "");
  LV_ASSIGN_OR_RETURN(row.time_log_name, read_optional_text_column(stmt, c++), "");
  return row;
}

TimelineItem to_timeline_item(ListRow row, ListKind kind) {
  const bool entries = kind == ListKind::time_entries;
  TimelineItem item;
  const auto hash = row.file_path.rfind('#');
  const std::string_view tail = hash == std::string::npos ? std::string_view(row.file_path)
                                                          : std::string_view(row.file_path).substr(hash + 1);
  item.id = fmt::format("{}{}-{}", entries ? "time-entry-" : "breadcrumb-",
                        row.time_log_name ? std::string_view(*row.time_log_name) : "unknown", tail);
  item.type = entries ? kTimeEntry : kBreadcrumb;
  if (row.captured_at) {
    item.date = local_date_text(saturating_int64(*row.captured_at));
    item.timestamp = saturating_int64(*row.captured_at * 1000.0);
  } else {
    item.date = "unknown";
    item.timestamp = 0;
  }
  if (entries)
    item.title = row.time_log_name ? *row.time_log_name : "Time Entry";
  else
    item.title = row.client ? *row.client : "Breadcrumb";

  std::vector<std::string> parts;
  if (entries) {
    for (const auto* part : {&row.client, &row.project, &row.category})
      if (present(*part)) parts.push_back(**part);
    if (row.hours) parts.push_back(fmt::format("{:.2f}h", *row.hours));
  } else {
    if (present(row.project)) parts.push_back(*row.project);
    if (row.hours && *row.hours > 0) parts.push_back(fmt::format("{:.1f}h", *row.hours));
  }
  if (!parts.empty()) item.description = fmt::format("{}", fmt::join(parts, " / "));

  item.transcription = std::move(row.text);
  item.file_path = std::move(row.file_path);
  item.status = "done";
  item.processed = true;
  if (entries) item.life_domains = std::vector<std::string>{"Career"};
  return item;
}

Result<std::vector<TimelineItem>> query_items(RegistryIndex& index, ListKind kind,
                                              const std::optional<std::string>& first_day,
                                              const std::optional<std::string>& last_day) {
  const bool entries = kind == ListKind::time_entries;
  std::vector<std::string> conditions{entries ? "item_type = 'time_entry'" : "item_type = 'breadcrumb'"};
  if (first_day) {
    if (auto day = parse_day(*first_day))
      conditions.push_back(fmt::format("captured_at >= {}", local_day_start(*day)));
  }
  if (last_day) {
    if (auto day = parse_day(*last_day)) {
      std::chrono::year_month_day next{std::chrono::sys_days(*day) + std::chrono::days(1)};
      conditions.push_back(fmt::format("captured_at < {}", local_day_start(next)));
    }
  }
  const std::string sql = fmt::format(
      "{} FROM registry_items WHERE {} ORDER BY captured_at DESC",
      entries
          ? "SELECT file_path, captured_at as captured_at_epoch, time_client, time_project, time_category, "
            "time_hours, time_text, time_log_name"
          : "SELECT file_path, captured_at as captured_at_epoch, time_client, time_project, time_hours, "
            "time_text, time_log_name",
      fmt::join(conditions, " AND "));
  const std::string_view warning =
      entries ? "Failed to parse time entry row: {}" : "Failed to parse breadcrumb row: {}";

  auto connection = index.lock();
  LV_ASSIGN_OR_RETURN(auto stmt, connection->prepare(sql), "");
  std::vector<TimelineItem> items;
  while (true) {
    auto step = stmt.step();
    if (!step) {
      LV_WARN(logger(), fmt::runtime(warning), step.error().display());
      break;
    }
    if (*step == utils::Statement::Step::done) break;
    auto row = read_list_row(stmt, kind);
    if (!row) {
      LV_WARN(logger(), fmt::runtime(warning), row.error().display());
      continue;
    }
    items.push_back(to_timeline_item(std::move(*row), kind));
  }
  return items;
}

}  // namespace

std::vector<TimeLogRow> read_time_log_rows(const fs::path& data_file) {
  const std::string name = time_log_name_of(data_file);
  auto text = read_text_file(data_file);
  if (!text) return {};
  auto file = parse_time_log_json(*text);
  if (!file) return {};
  const bool breadcrumb = file->item_type == kBreadcrumb;
  const std::string path = text::path_text(data_file);
  std::vector<TimeLogRow> rows;
  rows.reserve(file->entries.size());
  for (std::size_t n = 0; n < file->entries.size(); ++n)
    rows.push_back(make_row(file->entries[n], breadcrumb, std::string(breadcrumb ? kBreadcrumb : kTimeEntry),
                            entry_path(path, n), name));
  return rows;
}

Result<std::uint64_t> index_time_log_files(utils::Database& db, const fs::path& parsed_time_logs,
                                           const IndexProgress& progress) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  LV_INFO(logger(), "Collecting time log files...");
  // The vault holds the parsed time logs two levels up ("<vault>/Notes/parsed-time-logs");
  // a data file linked in from elsewhere is not the vault's.
  const VaultBounds bounds = VaultBounds::of_registry(parsed_time_logs.parent_path());
  const std::vector<fs::path> files = find_time_log_data_files(parsed_time_logs, &bounds);
  LV_INFO(logger(), "Found {} time log files to parse", files.size());

  LV_INFO(logger(), "Parsing time log files in parallel...");
  const auto parse_started = Clock::now();
  std::vector<std::vector<TimeLogRow>> per_file(files.size());
  tbb::parallel_for(std::size_t{0}, files.size(),
                    [&](std::size_t i) {
                      // An exception must not cross the pool: the file then adds no rows.
                      try {
                        per_file[i] = read_time_log_rows(files[i]);
                      } catch (const std::exception& e) {
                        LV_WARN(logger(), "Failed to read time log {:?}: {}", text::path_text(files[i]), e.what());
                      }
                    });
  std::vector<TimeLogRow> rows;
  std::size_t total_rows = 0;
  for (const auto& file_rows : per_file) total_rows += file_rows.size();
  rows.reserve(total_rows);
  for (auto& file_rows : per_file) std::move(file_rows.begin(), file_rows.end(), std::back_inserter(rows));
  per_file.clear();
  LV_INFO(logger(), "Parsed {} time entries from {} files in {}", rows.size(), files.size(),
          text::duration_text(Clock::now() - parse_started));

  LV_INFO(logger(), "Inserting {} time entries...", rows.size());
  const auto insert_started = Clock::now();
  LV_ASSIGN_OR_RETURN(auto transaction, utils::Transaction::begin(db), "");
  const std::optional<std::string> identity = default_identity_id();
  const std::uint64_t total = rows.size();
  std::uint64_t inserted = 0;
  {
    LV_ASSIGN_OR_RETURN(
        auto insert,
        db.prepare("INSERT INTO registry_items_new ( file_path, item_type, captured_at, status, "
                   "time_client, time_project, time_category, time_hours, time_text, time_log_name, "
                   "file_mtime, identity_id ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"),
        "");
    std::uint64_t last_percent = 0;
    for (const TimeLogRow& row : rows) {
      insert.reset();
      RowBinder bind(insert);
      bind(std::string_view(row.file_path))(std::string_view(row.item_type))(row.captured_at)(
          std::string_view("done"))(std::string_view(row.time_client))(std::string_view(row.time_project))(
          std::string_view(row.time_category))(std::optional<double>(row.time_hours))(
          std::string_view(row.time_text))(std::string_view(row.time_log_name))(
          std::int64_t{row.captured_at.value_or(0)})(identity);
      Result<void> done = bind.result();
      if (done) done = insert.run();
      if (done)
        ++inserted;
      else
        LV_WARN(logger(), "Failed to index time entry {}: {}", row.file_path, done.error().display());

      const std::uint64_t percent = inserted * 100 / total;  // total > 0 inside the loop
      if (percent != last_percent) {
        last_percent = percent;
        if (progress)
          progress(static_cast<std::uint32_t>(70 + percent * 23 / 100),
                   fmt::format("Indexing time entries... {}/{}", inserted, total));
      }
      if (inserted != 0 && inserted % kInsertLogEvery == 0)
        LV_INFO(logger(), "Inserted {}/{} time entries", inserted, total);
    }
  }  // the statement is released before the commit
  LV_RETURN_IF_ERROR(transaction.commit(), "");
  LV_INFO(logger(), "Time entry insert complete: {} entries in {}", inserted,
          text::duration_text(Clock::now() - insert_started));
  LV_INFO(logger(), "Time entries indexed in {} total", text::duration_text(Clock::now() - started));
  return inserted;
}

Result<std::uint64_t> reindex_time_log_entries(RegistryIndex& index, const fs::path& data_file) {
  auto connection = index.lock();
  utils::Database& db = connection.db();
  const std::string path = text::path_text(data_file);
  const std::string name = time_log_name_of(data_file);

  LV_ASSIGN_OR_RETURN(const std::string text, read_text_file(data_file), "");
  LV_ASSIGN_OR_RETURN(const TimeLogFile file, parse_time_log_json(text), "");
  const std::string item_type = file.item_type.value_or(std::string(kTimeEntry));
  const bool breadcrumb = item_type == kBreadcrumb;
  LV_DEBUG(logger(), "Updating {} from {} (time_log: {})", item_type, path, name);

  // One transaction for the delete and every insert: one commit (and one WAL sync) for
  // the whole file instead of one per entry.
  LV_ASSIGN_OR_RETURN(auto transaction, utils::Transaction::begin(db), "");
  LV_RETURN_IF_ERROR(ensure_fts_rowid_link(db), "");
  {
    // One pass over the items finds the file's rows; then the rows and their
    // full-text rows go by rowid (the mirror's file_path is unindexed, so a match on
    // it would read the whole mirror for every file).
    std::vector<std::int64_t> old_rowids;
    LV_ASSIGN_OR_RETURN(
        auto find, db.prepare("SELECT rowid FROM registry_items WHERE file_path LIKE ?1 ESCAPE '\\'"), "");
    LV_RETURN_IF_ERROR(find.bind_text(1, like_literal(path) + "#entry-%"), "");
    while (true) {
      LV_ASSIGN_OR_RETURN(const auto step, find.step(), "");
      if (step == utils::Statement::Step::done) break;
      old_rowids.push_back(find.column_int64(0));
    }
    LV_ASSIGN_OR_RETURN(auto drop_fts, db.prepare("DELETE FROM registry_fts WHERE rowid = ?1"), "");
    LV_ASSIGN_OR_RETURN(auto drop_row, db.prepare("DELETE FROM registry_items WHERE rowid = ?1"), "");
    for (const std::int64_t rowid : old_rowids) {
      for (utils::Statement* drop : {&drop_fts, &drop_row}) {
        drop->reset();
        LV_RETURN_IF_ERROR(drop->bind_int64(1, rowid), "");
        LV_RETURN_IF_ERROR(drop->run(), "");
      }
    }
  }

  const std::optional<std::string> identity = default_identity_id();
  std::uint64_t inserted = 0;
  {
    LV_ASSIGN_OR_RETURN(
        auto insert,
        db.prepare("INSERT INTO registry_items ( file_path, item_type, captured_at, status, "
                   "time_client, time_project, time_category, time_hours, time_text, time_log_name, "
                   "identity_id ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"),
        "");
    for (std::size_t n = 0; n < file.entries.size(); ++n) {
      const TimeLogRow row = make_row(file.entries[n], breadcrumb, item_type, entry_path(path, n), name);
      insert.reset();
      RowBinder bind(insert);
      bind(std::string_view(row.file_path))(std::string_view(row.item_type))(row.captured_at)(
          std::string_view("done"))(std::string_view(row.time_client))(std::string_view(row.time_project))(
          std::string_view(row.time_category))(std::optional<double>(row.time_hours))(
          std::string_view(row.time_text))(std::string_view(row.time_log_name))(identity);
      Result<void> done = bind.result();
      if (done) done = insert.run();
      if (done)
        ++inserted;
      else
        LV_WARN(logger(), "Failed to insert {} {}: {}", item_type, row.file_path, done.error().display());
    }
  }
  LV_RETURN_IF_ERROR(transaction.commit(), "");
  LV_INFO(logger(), "Updated {} {} from {} (time_log: {})", inserted, item_type, path, name);
  checkpoint_wal(db);
  return inserted;
}

Result<std::vector<TimelineItem>> query_time_entry_items(RegistryIndex& index,
                                                         const std::optional<std::string>& first_day,
                                                         const std::optional<std::string>& last_day) {
  return query_items(index, ListKind::time_entries, first_day, last_day);
}

Result<std::vector<TimelineItem>> query_breadcrumb_items(RegistryIndex& index,
                                                         const std::optional<std::string>& first_day,
                                                         const std::optional<std::string>& last_day) {
  return query_items(index, ListKind::breadcrumbs, first_day, last_day);
}

}  // namespace lumvale::services
