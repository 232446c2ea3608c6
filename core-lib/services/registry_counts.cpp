#include "core-lib/services/registry_counts.h"

#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "core-lib/services/registry_index.h"
#include "core-lib/services/registry_lookups.h"
#include "core/log.h"
#include "core/text/time_text.h"

namespace lumvale::services {

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::services::registry_counts");
  return l;
}

constexpr int kWeeksPerBand = 52;

// A SUM over no rows is NULL: it counts as 0.
Result<std::int64_t> read_sum(const utils::Statement& stmt, int column) {
  LV_ASSIGN_OR_RETURN(auto value, read_optional_int64_column(stmt, column), "");
  return value.value_or(0);
}

Result<std::int32_t> read_int32(const utils::Statement& stmt, int column) {
  LV_ASSIGN_OR_RETURN(std::int64_t value, read_int64_column(stmt, column), "");
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
    return fail(fmt::format("column {}: {} is out of range for a 32-bit integer", column, value));
  return static_cast<std::int32_t>(value);
}

std::string utc_date_text(const std::optional<double>& epoch) {
  if (!epoch || std::isnan(*epoch)) return {};
  const double v = *epoch;
  const std::int64_t seconds = v >= 9223372036854775807.0    ? std::numeric_limits<std::int64_t>::max()
                               : v <= -9223372036854775808.0 ? std::numeric_limits<std::int64_t>::min()
                                                             : static_cast<std::int64_t>(v);
  auto date = text::utc_date_of_unix_seconds(seconds);
  if (!date) return {};
  return fmt::format("{:04}-{:02}-{:02}", date->year, date->month, date->day);
}

Result<YearBand> read_year_band_row(const utils::Statement& row) {
  YearBand band;
  LV_ASSIGN_OR_RETURN(band.year, read_int32(row, 0), "");
  LV_ASSIGN_OR_RETURN(band.total_assets, read_int64_column(row, 1), "");
  LV_ASSIGN_OR_RETURN(band.processed_assets, read_sum(row, 2), "");
  LV_ASSIGN_OR_RETURN(band.total_photos, read_sum(row, 3), "");
  LV_ASSIGN_OR_RETURN(band.total_videos, read_sum(row, 4), "");
  LV_ASSIGN_OR_RETURN(band.total_voice_memos, read_sum(row, 5), "");
  LV_ASSIGN_OR_RETURN(band.total_time_sessions, read_sum(row, 6), "");
  LV_ASSIGN_OR_RETURN(auto earliest, read_optional_real_column(row, 7), "");
  LV_ASSIGN_OR_RETURN(auto latest, read_optional_real_column(row, 8), "");
  band.earliest_date = utc_date_text(earliest);
  band.latest_date = utc_date_text(latest);
  return band;
}

struct WeekRow {
  std::int32_t year = 0;
  std::int32_t week = 0;
  WeekCounts counts;
};

Result<WeekRow> read_week_row(const utils::Statement& row) {
  WeekRow week;
  LV_ASSIGN_OR_RETURN(week.year, read_int32(row, 0), "");
  LV_ASSIGN_OR_RETURN(week.week, read_int32(row, 1), "");
  LV_ASSIGN_OR_RETURN(week.counts.total, read_int64_column(row, 2), "");
  LV_ASSIGN_OR_RETURN(week.counts.processed, read_sum(row, 3), "");
  LV_ASSIGN_OR_RETURN(week.counts.photos, read_sum(row, 4), "");
  LV_ASSIGN_OR_RETURN(week.counts.videos, read_sum(row, 5), "");
  LV_ASSIGN_OR_RETURN(week.counts.voice_memos, read_sum(row, 6), "");
  return week;
}

Result<utils::Statement> prepare_for_identity(utils::Database& db, const std::string& sql,
                                              const std::optional<std::string>& identity_id) {
  LV_ASSIGN_OR_RETURN(auto stmt, db.prepare(sql), "");
  if (identity_id) LV_RETURN_IF_ERROR(stmt.bind_text(1, *identity_id), "");
  return stmt;
}

// The identity as the diagnostic line writes it: None, or Some("id") with the id's
// quotes and backslashes escaped.
std::string identity_text(const std::optional<std::string>& identity_id) {
  if (!identity_id) return "None";
  std::string out = "Some(\"";
  for (char c : *identity_id) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\")";
}

void log_diagnostic(utils::Database& db, const std::optional<std::string>& identity_id, std::string_view filter) {
  auto stmt = prepare_for_identity(
      db,
      fmt::format("SELECT COUNT(*) as total, SUM(CASE WHEN captured_at IS NOT NULL THEN 1 ELSE 0 END) as with_date, "
                  "SUM(CASE WHEN status = 'done' THEN 1 ELSE 0 END) as done, "
                  "SUM(CASE WHEN captured_at IS NOT NULL AND status = 'done' THEN 1 ELSE 0 END) as done_with_date, "
                  "SUM(CASE WHEN status = 'pending' THEN 1 ELSE 0 END) as pending "
                  "FROM registry_items WHERE item_type != 'time_entry'{}",
                  filter),
      identity_id);
  if (!stmt) return;
  auto step = stmt->step();
  if (!step || *step != utils::Statement::Step::row) return;
  std::int64_t v[5];
  for (int i = 0; i < 5; ++i) {
    auto value = read_sum(*stmt, i);
    if (!value) return;
    v[i] = *value;
  }
  LV_INFO(logger(), "Year bands diagnostic (account={}): total={}, with_date={}, done={}, done_with_date={}, pending={}",
          identity_text(identity_id), v[0], v[1], v[2], v[3], v[4]);
  if (v[2] > 0 && v[3] == 0)
    LV_WARN(logger(), "YEAR BANDS BUG: {} items have status='done' but all lack captured_at dates!", v[2]);
}

}  // namespace

Result<RegistryItemCounts> registry_item_stats(RegistryIndex& index) {
  auto connection = index.lock();
  LV_ASSIGN_OR_RETURN(auto stmt,
                      connection->prepare("SELECT SUM(CASE WHEN item_type = 'photo' THEN 1 ELSE 0 END) as photos, "
                                          "SUM(CASE WHEN item_type = 'video' THEN 1 ELSE 0 END) as videos, "
                                          "SUM(CASE WHEN item_type = 'voice_memo' THEN 1 ELSE 0 END) as voice_memos, "
                                          "SUM(CASE WHEN item_type = 'time_entry' THEN 1 ELSE 0 END) as time_entries "
                                          "FROM registry_items"),
                      "");
  LV_ASSIGN_OR_RETURN(auto step, stmt.step(), "");
  if (step != utils::Statement::Step::row) return fail("the count returned no row");
  RegistryItemCounts counts;
  LV_ASSIGN_OR_RETURN(counts.photos, read_sum(stmt, 0), "");
  LV_ASSIGN_OR_RETURN(counts.videos, read_sum(stmt, 1), "");
  LV_ASSIGN_OR_RETURN(counts.voice_memos, read_sum(stmt, 2), "");
  LV_ASSIGN_OR_RETURN(counts.time_entries, read_sum(stmt, 3), "");
  return counts;
}

Result<std::vector<YearBand>> registry_year_bands(RegistryIndex& index, const std::optional<std::string>& identity_id) {
  const std::string_view filter = identity_id ? " AND identity_id = ?" : "";
  constexpr std::string_view kYear = "CAST(strftime('%Y', captured_at, 'unixepoch') AS INTEGER)";
  constexpr std::string_view kTypeSums =
      "SUM(CASE WHEN item_type = 'photo' THEN 1 ELSE 0 END) as photos, "
      "SUM(CASE WHEN item_type = 'video' THEN 1 ELSE 0 END) as videos, "
      "SUM(CASE WHEN item_type = 'voice_memo' THEN 1 ELSE 0 END) as voice_memos";
  auto connection = index.lock();
  log_diagnostic(connection.db(), identity_id, filter);

  std::vector<YearBand> bands;
  {
    LV_ASSIGN_OR_RETURN(
        auto stmt,
        prepare_for_identity(
            connection.db(),
            fmt::format("SELECT {0} as year, COUNT(*) as total, SUM(CASE WHEN status = 'done' THEN 1 ELSE 0 END) as "
                        "processed, {1}, SUM(CASE WHEN item_type = 'time_entry' THEN 1 ELSE 0 END) as time_entries, "
                        "MIN(captured_at) as earliest_epoch, MAX(captured_at) as latest_epoch FROM registry_items "
                        "WHERE captured_at IS NOT NULL AND item_type != 'time_entry'{2} GROUP BY {0} ORDER BY year DESC",
                        kYear, kTypeSums, filter),
            identity_id),
        "");
    LV_RETURN_IF_ERROR(for_each_registry_row(stmt, RowPolicy::fail,
                                             [&](const utils::Statement& row) -> Result<void> {
                                               LV_ASSIGN_OR_RETURN(auto band, read_year_band_row(row), "");
                                               bands.push_back(std::move(band));
                                               return {};
                                             }),
                       "");
  }

  std::map<std::int32_t, std::map<std::int32_t, WeekCounts>> weeks;
  {
    LV_ASSIGN_OR_RETURN(
        auto stmt,
        prepare_for_identity(connection.db(),
                             fmt::format("SELECT {0} as year, CAST(strftime('%W', captured_at, 'unixepoch') AS INTEGER) "
                                         "as week_num, COUNT(*) as total, SUM(CASE WHEN status = 'done' THEN 1 ELSE 0 "
                                         "END) as processed, {1} FROM registry_items WHERE captured_at IS NOT NULL AND "
                                         "item_type != 'time_entry'{2} GROUP BY year, week_num "
                                         "ORDER BY year DESC, week_num ASC",
                                         kYear, kTypeSums, filter),
                             identity_id),
        "");
    LV_RETURN_IF_ERROR(for_each_registry_row(stmt, RowPolicy::fail,
                                             [&](const utils::Statement& row) -> Result<void> {
                                               LV_ASSIGN_OR_RETURN(auto week, read_week_row(row), "");
                                               weeks[week.year][week.week] = week.counts;
                                               return {};
                                             }),
                       "");
  }

  for (auto& band : bands) {
    band.weeks.assign(kWeeksPerBand, WeekCounts{});
    auto year = weeks.find(band.year);
    if (year == weeks.end()) continue;
    for (const auto& [number, counts] : year->second)
      if (number >= 0 && number < kWeeksPerBand) band.weeks[static_cast<std::size_t>(number)] = counts;
  }
  return bands;
}

}  // namespace lumvale::services
