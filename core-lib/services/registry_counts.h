// Two summaries of the registry index: the number of items of each type, and the
// items per calendar year (UTC) with their progress and 52 weekly counts, for the
// timeline's year bands and the command line's stats.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace lumvale::services {

class RegistryIndex;

struct RegistryItemCounts {
  std::int64_t photos = 0;
  std::int64_t videos = 0;
  std::int64_t voice_memos = 0;
  std::int64_t time_entries = 0;
  bool operator==(const RegistryItemCounts&) const = default;
};

struct WeekCounts {
  std::int64_t total = 0;
  std::int64_t photos = 0;
  std::int64_t videos = 0;
  std::int64_t voice_memos = 0;
  std::int64_t time_sessions = 0;  // time entries are left out of the bands: always 0
  std::int64_t processed = 0;
  bool operator==(const WeekCounts&) const = default;
};

struct YearBand {
  std::int32_t year = 0;
  std::int64_t total_assets = 0;
  std::int64_t processed_assets = 0;  // status 'done'
  std::int64_t total_photos = 0;
  std::int64_t total_videos = 0;
  std::int64_t total_voice_memos = 0;
  std::int64_t total_time_sessions = 0;  // always 0
  std::string earliest_date;             // UTC "%Y-%m-%d"; empty when it cannot be formed
  std::string latest_date;
  // Weeks 0 to 51 as SQLite's "%W" numbers them (Monday starts a week; days before
  // the first Monday are week 0). Items of weeks 52 and 53 count in the totals only.
  std::vector<WeekCounts> weeks;
  std::optional<std::string> currently_processing_month;  // left to the caller
  bool operator==(const YearBand&) const = default;
};

// Items of each type over the whole index (all identities); an empty index gives zeros.
Result<RegistryItemCounts> registry_item_stats(RegistryIndex& index);

// Dated items other than time entries, per UTC year, newest year first; only those of
// `identity_id` when one is given. Logs a diagnostic count first (and a warning when
// every finished item lacks a capture time). An item whose capture time lies beyond
// SQLite's date range fails the call.
Result<std::vector<YearBand>> registry_year_bands(RegistryIndex& index, const std::optional<std::string>& identity_id);

}  // namespace lumvale::services
