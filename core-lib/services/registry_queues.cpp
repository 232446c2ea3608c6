#include "core-lib/services/registry_queues.h"

#include <sqlite3.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <utility>

#include "core-lib/services/config_service.h"
#include "core-lib/services/registry_index.h"
#include "core-lib/services/registry_item.h"
#include "core-lib/services/registry_lookups.h"
#include "core-lib/utils/paths.h"
#include "core/log.h"
#include "core/text/time_text.h"
#include "core/models/config/derived_values.h"

namespace lumvale::services {

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::services::registry_queues");
  return l;
}

using Clock = std::chrono::steady_clock;

std::string elapsed_text(Clock::duration elapsed) {
  return text::duration_text(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
}

constexpr std::string_view kAudioOrder =
    "ORDER BY CASE WHEN item_type = 'voice_memo' AND voice_source = 'AppRecorded' THEN 0 "
    "WHEN file_path LIKE '%/media/%' THEN 1 WHEN item_type = 'voice_memo' THEN 2 ELSE 3 END, "
    "COALESCE(captured_at, 0) DESC, indexed_at DESC";
// Without statistics the planner prefers the plain status indexes, which send it to
// every pending row; the queue indexes hold all a pick reads.
constexpr std::string_view kAudioIndex = "INDEXED BY idx_audio_queue";
constexpr std::string_view kVisualIndex = "INDEXED BY idx_visual_queue";
constexpr std::string_view kAudioWhere =
    "WHERE audio_status = 'pending' AND item_type IN ('voice_memo', 'video')";
constexpr std::string_view kVisualOrder = "ORDER BY CASE WHEN file_path LIKE '%/media/%' THEN 0 ELSE 1 END, captured_at DESC";
constexpr std::string_view kVisualWhere =
    "WHERE visual_status = 'pending' AND item_type IN ('photo', 'video') "
    "AND (caption_retry_after IS NULL OR caption_retry_after < unixepoch())";

using RowReader = std::function<Result<void>(const utils::Statement&)>;

// Prepares, binds and reads one list query under the connection lock.
Result<void> run_list(RegistryIndex& index, std::string_view sql, const std::function<Result<void>(utils::Statement&)>& bind,
                      RowPolicy policy, const RowReader& row) {
  auto connection = index.lock();
  LV_ASSIGN_OR_RETURN(auto stmt, connection->prepare(sql), "");
  if (bind) LV_RETURN_IF_ERROR(bind(stmt), "");
  return for_each_registry_row(stmt, policy, row);
}

Result<std::vector<PendingItem>> pending_items(RegistryIndex& index, std::string_view sql) {
  std::vector<PendingItem> items;
  LV_RETURN_IF_ERROR(run_list(index, sql, nullptr, RowPolicy::skip,
                              [&](const utils::Statement& row) -> Result<void> {
                                PendingItem item;
                                LV_ASSIGN_OR_RETURN(item.file_path, read_text_column(row, 0), "");
                                LV_ASSIGN_OR_RETURN(item.item_type, read_text_column(row, 1), "");
                                LV_ASSIGN_OR_RETURN(item.captured_at, read_optional_int64_column(row, 2), "");
                                items.push_back(std::move(item));
                                return {};
                              }),
                     "");
  return items;
}

Result<std::vector<FailedItem>> failed_items(RegistryIndex& index, std::string_view sql) {
  std::vector<FailedItem> items;
  LV_RETURN_IF_ERROR(run_list(index, sql, nullptr, RowPolicy::skip,
                              [&](const utils::Statement& row) -> Result<void> {
                                FailedItem item;
                                LV_ASSIGN_OR_RETURN(item.file_path, read_text_column(row, 0), "");
                                LV_ASSIGN_OR_RETURN(item.item_type, read_text_column(row, 1), "");
                                items.push_back(std::move(item));
                                return {};
                              }),
                     "");
  return items;
}

Result<void> read_positions(RegistryIndex& index, std::string_view sql,
                            std::unordered_map<std::string, std::int64_t>& positions) {
  return run_list(index, sql, nullptr, RowPolicy::skip, [&](const utils::Statement& row) -> Result<void> {
    LV_ASSIGN_OR_RETURN(auto path, read_text_column(row, 0), "");
    LV_ASSIGN_OR_RETURN(auto pos, read_int64_column(row, 1), "");
    positions[std::move(path)] = pos;
    return {};
  });
}

Result<std::int64_t> count(RegistryIndex& index, std::string_view sql) {
  auto connection = index.lock();
  LV_ASSIGN_OR_RETURN(auto stmt, connection->prepare(sql), "");
  LV_ASSIGN_OR_RETURN(auto step, stmt.step(), "");
  if (step == utils::Statement::Step::done) return fail("COUNT(*) returned no row");
  return read_int64_column(stmt, 0);
}

// An integer or real (cut toward zero); NULL and times outside the years a calendar
// date can name read as unknown; any other type makes the row unreadable.
Result<std::optional<std::chrono::sys_seconds>> voice_memo_time(const utils::Statement& stmt, int column) {
  if (stmt.column_type(column) == SQLITE_NULL) return std::optional<std::chrono::sys_seconds>();
  LV_ASSIGN_OR_RETURN(double seconds, read_real_column(stmt, column), "");
  seconds = std::trunc(seconds);
  using namespace std::chrono;
  static const double kMin = static_cast<double>(sys_seconds(sys_days(year::min() / January / 1)).time_since_epoch().count());
  static const double kMax =
      static_cast<double>(sys_seconds(sys_days(year::max() / December / 31)).time_since_epoch().count()) + 86399;
  if (std::isnan(seconds) || seconds < kMin || seconds > kMax) return std::optional<sys_seconds>();
  return std::optional<sys_seconds>(sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(seconds))));
}

}  // namespace

Result<std::vector<PendingItem>> pending_audio_items(RegistryIndex& index, AudioQueueScope scope) {
  const auto start = Clock::now();
  std::string sql = fmt::format("SELECT file_path, item_type, captured_at FROM registry_items {} {}{} {}",
                                kAudioIndex, kAudioWhere,
                                scope == AudioQueueScope::app_recorded_only ? " AND voice_source = 'AppRecorded'" : "",
                                kAudioOrder);
  LV_ASSIGN_OR_RETURN(auto items, pending_items(index, sql), "");
  LV_DEBUG(logger(), "Registry index: found {} pending audio items in {}", items.size(),
           elapsed_text(Clock::now() - start));
  return items;
}

Result<std::vector<PendingItem>> pending_visual_items(RegistryIndex& index) {
  const auto start = Clock::now();
  std::string sql =
      fmt::format("SELECT file_path, item_type, captured_at FROM registry_items {} {} {}", kVisualIndex,
                  kVisualWhere, kVisualOrder);
  LV_ASSIGN_OR_RETURN(auto items, pending_items(index, sql), "");
  LV_DEBUG(logger(), "Registry index: found {} pending visual items in {}", items.size(),
           elapsed_text(Clock::now() - start));
  return items;
}

Result<std::vector<std::string>> pending_triage_items(RegistryIndex& index) {
  const auto start = Clock::now();
  std::vector<std::string> paths;
  LV_RETURN_IF_ERROR(run_list(index,
                              "SELECT file_path FROM registry_items INDEXED BY idx_triage_queue WHERE triage_status IS NULL "
                              "AND (audio_status = 'done' OR visual_status = 'done') "
                              "AND item_type IN ('photo', 'video', 'voice_memo') ORDER BY captured_at DESC",
                              nullptr, RowPolicy::skip,
                              [&](const utils::Statement& row) -> Result<void> {
                                LV_ASSIGN_OR_RETURN(auto path, read_text_column(row, 0), "");
                                paths.push_back(std::move(path));
                                return {};
                              }),
                     "");
  LV_INFO(logger(), "Registry index: found {} items pending triage in {}", paths.size(),
          elapsed_text(Clock::now() - start));
  return paths;
}

Result<QueuePositions> registry_queue_positions(RegistryIndex& index) {
  QueuePositions positions;
  LV_RETURN_IF_ERROR(read_positions(index,
                                    fmt::format("SELECT file_path, ROW_NUMBER() OVER ( {} ) AS pos "
                                                "FROM registry_items {} {}",
                                                kAudioOrder, kAudioIndex, kAudioWhere),
                                    positions.transcription),
                     "");
  LV_RETURN_IF_ERROR(read_positions(index,
                                    fmt::format("SELECT file_path, ROW_NUMBER() OVER ( {} ) AS pos "
                                                "FROM registry_items {} {}",
                                                kVisualOrder, kVisualIndex, kVisualWhere),
                                    positions.caption),
                     "");
  return positions;
}

Result<std::vector<FailedItem>> failed_audio_items(RegistryIndex& index) {
  return failed_items(index,
                      "SELECT file_path, item_type FROM registry_items WHERE audio_status = 'failed' "
                      "AND item_type IN ('voice_memo','video') ORDER BY captured_at DESC");
}

Result<std::vector<FailedItem>> failed_visual_items(RegistryIndex& index) {
  return failed_items(index,
                      "SELECT file_path, item_type FROM registry_items WHERE visual_status = 'failed' "
                      "AND item_type IN ('photo','video') ORDER BY captured_at DESC");
}

Result<std::vector<std::string>> failed_item_paths(RegistryIndex& index, std::string_view kind) {
  std::vector<FailedItem> items;
  if (kind == "audio") {
    LV_ASSIGN_OR_RETURN(items, failed_audio_items(index), "");
  } else if (kind == "visual") {
    LV_ASSIGN_OR_RETURN(items, failed_visual_items(index), "");
  } else {
    return std::vector<std::string>();
  }

  std::vector<std::string> paths;
  paths.reserve(items.size());
  const auto identity_folder = utils::current_identity_folder();
  if (!identity_folder) {
    for (auto& item : items) paths.push_back(std::move(item.file_path));
    return paths;
  }
  auto config = load_app_config();
  const std::filesystem::path registry_folder = config ? config::registry_folder(*config) : std::filesystem::path();
  // The folder asked once above, not once per path (each ask loads the configuration).
  for (auto& item : items)
    if (path_in_identity_folder(item.file_path, registry_folder, *identity_folder))
      paths.push_back(std::move(item.file_path));
  return paths;
}

Result<std::vector<VoiceMemoItem>> list_voice_memo_items(RegistryIndex& index) {
  const auto start = Clock::now();
  std::vector<VoiceMemoItem> items;
  LV_RETURN_IF_ERROR(
      run_list(index,
               "SELECT file_path, captured_at, transcription, audio_status, status, voice_source, source_file, "
               "transcript_only, transcription_error, transcription_accepted, duration_secs, title "
               "FROM registry_items WHERE item_type = 'voice_memo' ORDER BY captured_at DESC",
               nullptr, RowPolicy::skip,
               [&](const utils::Statement& row) -> Result<void> {
                 VoiceMemoItem item;
                 LV_ASSIGN_OR_RETURN(item.file_path, read_text_column(row, 0), "");
                 LV_ASSIGN_OR_RETURN(item.captured_at, voice_memo_time(row, 1), "");
                 LV_ASSIGN_OR_RETURN(item.transcription, read_optional_text_column(row, 2), "");
                 LV_ASSIGN_OR_RETURN(auto audio_status, read_optional_text_column(row, 3), "");
                 item.audio_status = audio_status ? std::move(*audio_status) : "pending";
                 LV_ASSIGN_OR_RETURN(item.status, read_optional_text_column(row, 4), "");
                 LV_ASSIGN_OR_RETURN(item.voice_source, read_optional_text_column(row, 5), "");
                 LV_ASSIGN_OR_RETURN(item.source_file, read_optional_text_column(row, 6), "");
                 LV_ASSIGN_OR_RETURN(item.transcript_only, read_optional_bool_column(row, 7), "");
                 LV_ASSIGN_OR_RETURN(item.transcription_error, read_optional_text_column(row, 8), "");
                 LV_ASSIGN_OR_RETURN(item.transcription_accepted, read_optional_bool_column(row, 9), "");
                 LV_ASSIGN_OR_RETURN(item.duration_secs, read_optional_real_column(row, 10), "");
                 LV_ASSIGN_OR_RETURN(item.title, read_optional_text_column(row, 11), "");
                 items.push_back(std::move(item));
                 return {};
               }),
      "");
  LV_DEBUG(logger(), "Registry index: listed {} voice memos in {}", items.size(), elapsed_text(Clock::now() - start));
  return items;
}

Result<std::vector<std::string>> registry_files_for_source(RegistryIndex& index, std::string_view source_file) {
  std::vector<std::string> paths;
  LV_RETURN_IF_ERROR(run_list(
                         index, "SELECT file_path FROM registry_items WHERE source_file = ? LIMIT 5",
                         [&](utils::Statement& stmt) { return stmt.bind_text(1, source_file); }, RowPolicy::fail,
                         [&](const utils::Statement& row) -> Result<void> {
                           LV_ASSIGN_OR_RETURN(auto path, read_text_column(row, 0), "");
                           paths.push_back(std::move(path));
                           return {};
                         }),
                     "");
  return paths;
}

Result<MediaInRange> registry_media_between(RegistryIndex& index, std::int64_t from, std::int64_t to) {
  MediaInRange media;
  LV_RETURN_IF_ERROR(run_list(
                         index,
                         "SELECT file_path, captured_at, visual_status FROM registry_items "
                         "WHERE item_type IN ('photo', 'video') AND captured_at >= ?1 AND captured_at < ?2",
                         [&](utils::Statement& stmt) -> Result<void> {
                           LV_RETURN_IF_ERROR(stmt.bind_int64(1, from), "");
                           return stmt.bind_int64(2, to);
                         },
                         RowPolicy::skip,
                         [&](const utils::Statement& row) -> Result<void> {
                           UnfinishedMedia item;
                           LV_ASSIGN_OR_RETURN(item.file_path, read_text_column(row, 0), "");
                           LV_ASSIGN_OR_RETURN(item.captured_at, read_optional_int64_column(row, 1), "");
                           LV_ASSIGN_OR_RETURN(auto status, read_optional_text_column(row, 2), "");
                           ++media.total;
                           if (status == "pending" || status == "processing") media.unfinished.push_back(std::move(item));
                           return {};
                         }),
                     "");
  return media;
}

Result<std::int64_t> count_visible_photo_items(RegistryIndex& index) {
  return count(index,
               "SELECT COUNT(*) FROM registry_items WHERE photo_uuid IS NOT NULL AND item_type = 'photo' "
               "AND (is_hidden IS NULL OR is_hidden = 0)");
}

Result<std::int64_t> count_time_entry_items(RegistryIndex& index) {
  return count(index, "SELECT COUNT(*) FROM registry_items WHERE item_type = 'time_entry'");
}

Result<std::int64_t> reset_stale_processing_items(RegistryIndex& index) {
  auto connection = index.lock();
  const auto start = Clock::now();
  static constexpr std::string_view kUpdates[] = {
      "UPDATE registry_items SET audio_status = 'pending' WHERE audio_status = 'processing'",
      "UPDATE registry_items SET visual_status = 'pending' WHERE visual_status = 'processing'",
      "UPDATE registry_items SET status = 'pending' WHERE status = 'processing'",
  };
  std::int64_t changed[3] = {};
  for (int i = 0; i < 3; ++i) {
    LV_RETURN_IF_ERROR(connection->exec(kUpdates[i]), "");
    changed[i] = connection->changes();
  }
  const std::int64_t total = changed[0] + changed[1] + changed[2];
  LV_INFO(logger(), "Reset stale processing entries: audio={}, visual={}, status={} (total={}) in {}", changed[0],
          changed[1], changed[2], total, elapsed_text(Clock::now() - start));
  if (total > 0) checkpoint_wal(connection.db());
  return total;
}

}  // namespace lumvale::services
