#include "core-lib/services/registry_lookups.h"

#include "core-lib/utils/local_days.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <limits>
#include <tuple>

#include <fmt/format.h>
#include <utility>

#include "core-lib/services/registry_index.h"
#include "core/log.h"
#include "core/text/unicode.h"

namespace lumvale::services {

namespace {

constexpr std::string_view kLoggerTarget = "lumvale::services::registry_lookups";

spdlog::logger& logger() {
  static spdlog::logger& l = log::get(kLoggerTarget);
  return l;
}

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    default: return "NULL";
  }
}

Error conversion_error(const utils::Statement& stmt, int column, std::string_view expected) {
  return Error(fmt::format("column {} ({}): expected {}, found {}", column, stmt.column_name(column), expected,
                           type_name(stmt.column_type(column))));
}

using utils::local_date_of;
using utils::local_date_text;
using utils::local_day_start;
using utils::parse_day;
using utils::saturating_int64;

std::string id_stem(std::string_view path) {
  std::string stem = std::filesystem::path(std::string(path)).stem().string();
  return stem.empty() ? "unknown" : stem;
}

std::string item_id(std::string_view item_type, std::string_view file_path,
                    const std::optional<std::string>& photo_uuid) {
  if (item_type == "voice_memo") return "voice-memo-" + id_stem(file_path);
  if (item_type == "time_entry") {
    auto first = file_path.find('#');
    auto last = file_path.rfind('#');
    std::string_view before = file_path.substr(0, first);
    std::string_view after = last == std::string_view::npos ? file_path : file_path.substr(last + 1);
    return fmt::format("time-entry-{}-{}", id_stem(before), after);
  }
  return fmt::format("{}-{}", item_type, photo_uuid ? std::string_view(*photo_uuid) : "unknown");
}

std::string_view item_title(std::string_view item_type) {
  if (item_type == "photo") return "Photo";
  if (item_type == "video") return "Video";
  if (item_type == "voice_memo") return "Voice Memo";
  if (item_type == "time_entry") return "Time Entry";
  return "Item";
}

Result<std::vector<TimelineItem>> read_timeline_items(utils::Statement& stmt, std::string_view warning) {
  std::vector<TimelineItem> items;
  LV_RETURN_IF_ERROR(for_each_registry_row(
                         stmt, RowPolicy::warn_and_skip,
                         [&](const utils::Statement& row) -> Result<void> {
                           LV_ASSIGN_OR_RETURN(auto item, read_timeline_item_row(row), "");
                           items.push_back(std::move(item));
                           return {};
                         },
                         warning, kLoggerTarget),
                     "");
  return items;
}

struct CloudIdentifierParts {
  std::string_view head;
  std::string_view tail;
};

std::optional<CloudIdentifierParts> cloud_identifier_parts(std::string_view identifier) {
  auto first = identifier.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = identifier.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  CloudIdentifierParts parts{identifier.substr(0, first), identifier.substr(second + 1)};
  if (parts.head.empty() || parts.tail.size() <= 7) return std::nullopt;
  return parts;
}

}  // namespace

// --- column reads ---

Result<std::string> read_text_column(const utils::Statement& stmt, int column) {
  if (stmt.column_type(column) != SQLITE_TEXT) return fail(conversion_error(stmt, column, "text"));
  return std::string(stmt.column_text(column));
}

Result<std::optional<std::string>> read_optional_text_column(const utils::Statement& stmt, int column) {
  if (stmt.column_type(column) == SQLITE_NULL) return std::optional<std::string>();
  LV_ASSIGN_OR_RETURN(auto text, read_text_column(stmt, column), "");
  return std::optional<std::string>(std::move(text));
}

Result<std::int64_t> read_int64_column(const utils::Statement& stmt, int column) {
  if (stmt.column_type(column) != SQLITE_INTEGER) return fail(conversion_error(stmt, column, "integer"));
  return stmt.column_int64(column);
}

Result<std::optional<std::int64_t>> read_optional_int64_column(const utils::Statement& stmt, int column) {
  if (stmt.column_type(column) == SQLITE_NULL) return std::optional<std::int64_t>();
  LV_ASSIGN_OR_RETURN(auto value, read_int64_column(stmt, column), "");
  return std::optional<std::int64_t>(value);
}

Result<double> read_real_column(const utils::Statement& stmt, int column) {
  int type = stmt.column_type(column);
  if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return fail(conversion_error(stmt, column, "real"));
  return type == SQLITE_INTEGER ? static_cast<double>(stmt.column_int64(column)) : stmt.column_double(column);
}

Result<std::optional<double>> read_optional_real_column(const utils::Statement& stmt, int column) {
  if (stmt.column_type(column) == SQLITE_NULL) return std::optional<double>();
  LV_ASSIGN_OR_RETURN(auto value, read_real_column(stmt, column), "");
  return std::optional<double>(value);
}

Result<std::optional<bool>> read_optional_bool_column(const utils::Statement& stmt, int column) {
  int type = stmt.column_type(column);
  if (type == SQLITE_NULL) return std::optional<bool>();
  if (type != SQLITE_INTEGER) return fail(conversion_error(stmt, column, "integer (boolean)"));
  return std::optional<bool>(stmt.column_int64(column) != 0);
}

Result<void> for_each_registry_row(utils::Statement& stmt, RowPolicy policy,
                                   const std::function<Result<void>(const utils::Statement&)>& row,
                                   std::string_view warning, std::string_view logger_target) {
  while (true) {
    auto step = stmt.step();
    if (!step) {
      if (policy == RowPolicy::skip) return {};
      return fail(std::move(step.error()));
    }
    if (*step == utils::Statement::Step::done) return {};
    auto converted = row(stmt);
    if (converted) continue;
    switch (policy) {
      case RowPolicy::fail: return fail(std::move(converted.error()));
      case RowPolicy::warn_and_skip: {
        auto& l = logger_target.empty() ? logger() : log::get(logger_target);
        LV_WARN(l, "{}{}", warning, converted.error().display());
        break;
      }
      case RowPolicy::skip: break;
    }
  }
}

// --- the item record ---

std::optional<std::vector<std::string>> split_list_column(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  std::vector<std::string> parts;
  std::string_view rest = *value;
  while (true) {
    auto comma = rest.find(',');
    parts.emplace_back(text::trim_white_space(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return parts;
}

std::optional<std::string_view> cloud_identifier_suffix(std::string_view identifier) {
  auto parts = cloud_identifier_parts(identifier);
  if (!parts) return std::nullopt;
  return parts->tail;
}

Result<TimelineItem> read_timeline_item_row(const utils::Statement& stmt) {
  LV_ASSIGN_OR_RETURN(std::string file_path, read_text_column(stmt, 0), "");
  LV_ASSIGN_OR_RETURN(std::string item_type, read_text_column(stmt, 1), "");
  LV_ASSIGN_OR_RETURN(auto captured_at, read_optional_real_column(stmt, 2), "");
  LV_ASSIGN_OR_RETURN(std::string status, read_text_column(stmt, 3), "");
  TimelineItem item;
  LV_ASSIGN_OR_RETURN(item.visual_status, read_optional_text_column(stmt, 4), "");
  LV_ASSIGN_OR_RETURN(item.audio_status, read_optional_text_column(stmt, 5), "");
  LV_ASSIGN_OR_RETURN(item.photo_uuid, read_optional_text_column(stmt, 6), "");
  LV_ASSIGN_OR_RETURN(item.media_type, read_optional_text_column(stmt, 7), "");
  LV_ASSIGN_OR_RETURN(item.is_favorite, read_optional_bool_column(stmt, 8), "");
  LV_ASSIGN_OR_RETURN(item.is_hidden, read_optional_bool_column(stmt, 9), "");
  LV_ASSIGN_OR_RETURN(item.caption, read_optional_text_column(stmt, 10), "");
  LV_ASSIGN_OR_RETURN(item.transcription, read_optional_text_column(stmt, 11), "");
  LV_ASSIGN_OR_RETURN(item.voice_source, read_optional_text_column(stmt, 12), "");
  LV_ASSIGN_OR_RETURN(item.identity_id, read_optional_text_column(stmt, 13), "");
  LV_ASSIGN_OR_RETURN(item.source_file, read_optional_text_column(stmt, 14), "");
  LV_ASSIGN_OR_RETURN(item.source_file_xxhash, read_optional_text_column(stmt, 15), "");
  LV_ASSIGN_OR_RETURN(auto life_domains, read_optional_text_column(stmt, 16), "");
  LV_ASSIGN_OR_RETURN(item.transcript_only, read_optional_bool_column(stmt, 17), "");
  LV_ASSIGN_OR_RETURN(auto people, read_optional_text_column(stmt, 18), "");
  LV_ASSIGN_OR_RETURN(item.location_name, read_optional_text_column(stmt, 19), "");
  LV_ASSIGN_OR_RETURN(item.locality, read_optional_text_column(stmt, 20), "");
  LV_ASSIGN_OR_RETURN(auto albums, read_optional_text_column(stmt, 21), "");

  item.life_domains = split_list_column(life_domains);
  item.people = split_list_column(people);
  item.albums = split_list_column(albums);
  item.id = item_id(item_type, file_path, item.photo_uuid);
  item.title = item_title(item_type);
  if (captured_at) {
    item.date = local_date_text(saturating_int64(*captured_at));
    item.timestamp = saturating_int64(*captured_at * 1000.0);
  } else {
    item.date = "unknown";
    item.timestamp = 0;
  }
  item.processed = status == "done";
  item.type = std::move(item_type);
  item.status = std::move(status);
  item.file_path = std::move(file_path);
  return item;
}

// --- operations ---

Result<std::vector<TimelineItem>> find_registry_item_by_hash(RegistryIndex& index, std::string_view hash) {
  auto connection = index.lock();
  LV_ASSIGN_OR_RETURN(
      auto stmt,
      connection->prepare(std::string(kTimelineItemSelect) + " WHERE source_file_xxhash = ? ORDER BY captured_at DESC"),
      "");
  LV_RETURN_IF_ERROR(stmt.bind_text(1, hash), "");
  return read_timeline_items(stmt, "Failed to parse row in find_by_hash: ");
}

Result<std::vector<TimelineItem>> query_registry_items(RegistryIndex& index, const RegistryItemQuery& query) {
  std::vector<std::string> conditions{"item_type NOT IN ('time_entry', 'breadcrumb')"};
  std::vector<std::string_view> parameters;
  if (query.item_type) {
    conditions.emplace_back("item_type = ?");
    parameters.push_back(*query.item_type);
  }
  if (query.first_day) {
    if (auto day = parse_day(*query.first_day))
      conditions.push_back(fmt::format("captured_at >= {}", local_day_start(*day)));
  }
  if (query.last_day) {
    if (auto day = parse_day(*query.last_day)) {
      std::chrono::year_month_day next{std::chrono::sys_days(*day) + std::chrono::days(1)};
      conditions.push_back(fmt::format("captured_at < {}", local_day_start(next)));
    }
  }
  if (query.status) {
    conditions.emplace_back("status = ?");
    parameters.push_back(*query.status);
  }
  const std::uint64_t offset = std::uint64_t{query.page} * query.page_size;
  const std::string sql = fmt::format("{} WHERE {} ORDER BY captured_at DESC LIMIT {} OFFSET {}", kTimelineItemSelect,
                                      fmt::join(conditions, " AND "), query.page_size, offset);
  LV_TRACE(logger(), "get_items SQL: {}", sql);

  auto connection = index.lock();
  LV_ASSIGN_OR_RETURN(auto stmt, connection->prepare(sql), "");
  for (std::size_t i = 0; i < parameters.size(); ++i)
    LV_RETURN_IF_ERROR(stmt.bind_text(static_cast<int>(i + 1), parameters[i]), "");
  return read_timeline_items(stmt, "Failed to parse row: ");
}

Result<std::optional<std::int64_t>> registry_captured_at(RegistryIndex& index, std::string_view file_path) {
  auto connection = index.lock();
  LV_ASSIGN_OR_RETURN(auto stmt, connection->prepare("SELECT captured_at FROM registry_items WHERE file_path = ?"),
                      "");
  LV_RETURN_IF_ERROR(stmt.bind_text(1, file_path), "");
  LV_ASSIGN_OR_RETURN(auto step, stmt.step(), "");
  if (step == utils::Statement::Step::done) return std::optional<std::int64_t>();
  return read_optional_int64_column(stmt, 0);
}

Result<std::optional<PhotoNote>> registry_file_for_photo_uuid(RegistryIndex& index, std::string_view photo_uuid) {
  auto connection = index.lock();
  LV_ASSIGN_OR_RETURN(
      auto stmt, connection->prepare("SELECT file_path, captured_at FROM registry_items WHERE photo_uuid = ?1 LIMIT 1"),
      "");
  LV_RETURN_IF_ERROR(stmt.bind_text(1, photo_uuid), "");
  LV_ASSIGN_OR_RETURN(auto step, stmt.step(), "");
  if (step == utils::Statement::Step::done) return std::optional<PhotoNote>();
  PhotoNote note;
  LV_ASSIGN_OR_RETURN(note.file_path, read_text_column(stmt, 0), "");
  LV_ASSIGN_OR_RETURN(note.captured_at, read_optional_int64_column(stmt, 1), "");
  return std::optional<PhotoNote>(std::move(note));
}

Result<std::vector<PhotoRef>> photos_pending_ocr(RegistryIndex& index, std::int64_t limit) {
  auto connection = index.lock();
  LV_ASSIGN_OR_RETURN(auto stmt,
                      connection->prepare("SELECT file_path, photo_uuid FROM registry_items WHERE ocr_text IS NULL "
                                          "AND photo_uuid IS NOT NULL AND item_type = 'photo' "
                                          "ORDER BY captured_at DESC LIMIT ?"),
                      "");
  LV_RETURN_IF_ERROR(stmt.bind_int64(1, limit), "");
  std::vector<PhotoRef> photos;
  LV_RETURN_IF_ERROR(for_each_registry_row(stmt, RowPolicy::skip,
                                           [&](const utils::Statement& row) -> Result<void> {
                                             PhotoRef ref;
                                             LV_ASSIGN_OR_RETURN(ref.file_path, read_text_column(row, 0), "");
                                             LV_ASSIGN_OR_RETURN(ref.photo_uuid, read_text_column(row, 1), "");
                                             photos.push_back(std::move(ref));
                                             return {};
                                           }),
                     "");
  return photos;
}

Result<std::vector<std::string>> visible_photo_uuids(RegistryIndex& index, std::int64_t limit) {
  auto connection = index.lock();
  LV_ASSIGN_OR_RETURN(auto stmt,
                      connection->prepare("SELECT photo_uuid FROM registry_items WHERE photo_uuid IS NOT NULL "
                                          "AND item_type = 'photo' AND (is_hidden IS NULL OR is_hidden = 0) "
                                          "ORDER BY captured_at DESC LIMIT ?1"),
                      "");
  LV_RETURN_IF_ERROR(stmt.bind_int64(1, limit), "");
  std::vector<std::string> uuids;
  LV_RETURN_IF_ERROR(for_each_registry_row(stmt, RowPolicy::fail,
                                           [&](const utils::Statement& row) -> Result<void> {
                                             LV_ASSIGN_OR_RETURN(auto uuid, read_text_column(row, 0), "");
                                             uuids.push_back(std::move(uuid));
                                             return {};
                                           }),
                     "");
  return uuids;
}

std::map<std::string, std::vector<std::string>> lookup_cloud_identifier(utils::Database& db,
                                                                       const std::vector<std::string>& photo_uuids) {
  std::map<std::string, std::vector<std::string>> copies;
  auto own = db.prepare(
      "SELECT cloud_identifier, captured_at FROM registry_items WHERE photo_uuid = ?1 AND cloud_identifier IS NOT "
      "NULL AND cloud_identifier != '' AND captured_at IS NOT NULL LIMIT 1");
  auto near = db.prepare(
      "SELECT cloud_identifier, captured_at FROM registry_items WHERE captured_at BETWEEN ?1 AND ?2 AND "
      "cloud_identifier IS NOT NULL AND cloud_identifier != ''");
  if (!own || !near) return copies;

  for (const auto& uuid : photo_uuids) {
    if (copies.contains(uuid)) continue;
    own->reset();
    if (!own->bind_text(1, uuid)) continue;
    auto step = own->step();
    if (!step || *step == utils::Statement::Step::done) continue;
    auto identifier = read_text_column(*own, 0);
    auto captured_at = read_int64_column(*own, 1);
    if (!identifier || !captured_at) continue;
    const std::int64_t t = *captured_at;
    auto parts = cloud_identifier_parts(*identifier);
    if (!parts) continue;

    near->reset();
    // Saturating bounds: t comes from the database and may lie at either end of the range.
    const std::int64_t lo = t < std::numeric_limits<std::int64_t>::min() + 2 ? t : t - 2;
    const std::int64_t hi = t > std::numeric_limits<std::int64_t>::max() - 2 ? t : t + 2;
    if (!near->bind_int64(1, lo) || !near->bind_int64(2, hi)) continue;
    std::vector<std::pair<std::uint64_t, std::string>> found;
    (void)for_each_registry_row(*near, RowPolicy::skip, [&](const utils::Statement& row) -> Result<void> {
      LV_ASSIGN_OR_RETURN(auto other, read_text_column(row, 0), "");
      LV_ASSIGN_OR_RETURN(auto other_at, read_int64_column(row, 1), "");
      auto other_parts = cloud_identifier_parts(other);
      if (other_parts && other_parts->tail == parts->tail && other_parts->head != parts->head) {
        std::uint64_t distance = other_at >= t ? std::uint64_t(other_at) - std::uint64_t(t)
                                               : std::uint64_t(t) - std::uint64_t(other_at);
        found.emplace_back(distance, std::move(other));
      }
      return {};
    });
    std::sort(found.begin(), found.end());
    std::vector<std::string> identifiers;
    for (auto& [distance, other] : found)
      if (identifiers.empty() || identifiers.back() != other) identifiers.push_back(std::move(other));
    if (!identifiers.empty()) copies.emplace(uuid, std::move(identifiers));
  }
  return copies;
}

}  // namespace lumvale::services
