#include "core-lib/services/registry_aggregates.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "core-lib/services/registry_index.h"
#include "core-lib/services/registry_lookups.h"
#include "core/log.h"
#include "core/text/unicode.h"

namespace lumvale::services {

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::services::registry_aggregates");
  return l;
}

constexpr std::string_view kGeocodeHead =
    "SELECT file_path, latitude, longitude FROM registry_items WHERE latitude IS NOT NULL "
    "AND longitude IS NOT NULL AND NOT (latitude = 0.0 AND longitude = 0.0) "
    "AND latitude BETWEEN -90.0 AND 90.0 AND longitude BETWEEN -180.0 AND 180.0 "
    "AND locality IS NULL AND country IS NULL AND item_type IN ('photo', 'video')";
constexpr std::string_view kGeocodeTail = " ORDER BY captured_at DESC LIMIT ?";

constexpr std::string_view kEnrichment =
    "SELECT file_path, photo_uuid, people, latitude FROM registry_items "
    "WHERE (people IS NULL OR (latitude IS NULL AND COALESCE(no_location, 0) = 0)) "
    "AND photo_uuid IS NOT NULL AND item_type IN ('photo', 'video') "
    "ORDER BY captured_at DESC LIMIT ?";

// "+item_type": the type index matches most of the table; a day's range of the time
// index is what narrows these.
constexpr std::string_view kPeople =
    "SELECT people FROM registry_items WHERE captured_at >= ? AND captured_at < ? "
    "AND people IS NOT NULL AND people != '' AND +item_type IN ('photo', 'video')";

constexpr std::string_view kPlaces =
    "SELECT COALESCE(location_name, locality) as loc, COUNT(*) as cnt FROM registry_items "
    "WHERE captured_at >= ? AND captured_at < ? "
    "AND (location_name IS NOT NULL OR locality IS NOT NULL) AND +item_type IN ('photo', 'video') "
    "GROUP BY loc ORDER BY cnt DESC";

// The statement's own parameter count must match what is bound: a mismatch would
// silently leave a NULL in the query rather than fail.
Result<void> expect_parameters(utils::Statement& stmt, int expected) {
  int actual = sqlite3_bind_parameter_count(stmt.native());
  if (actual != expected)
    return fail(fmt::format("Statement expects {} parameters, {} given", actual, expected));
  return {};
}

Result<void> bind_range(utils::Statement& stmt, std::int64_t from, std::int64_t to) {
  LV_RETURN_IF_ERROR(expect_parameters(stmt, 2), "");
  LV_RETURN_IF_ERROR(stmt.bind_int64(1, from), "");
  LV_RETURN_IF_ERROR(stmt.bind_int64(2, to), "");
  return {};
}

}  // namespace

std::string coordinate_key(double latitude, double longitude) {
  // std::llround rounds halves away from zero, as SQLite's ROUND does.
  return fmt::format("{},{}", std::llround(latitude * 1000), std::llround(longitude * 1000));
}

Result<std::vector<GeocodeCandidate>> coordinates_pending_geocode(RegistryIndex& index, std::int64_t limit,
                                                                  const std::vector<std::string>& excluded_keys) {
  std::size_t keys = excluded_keys.size();
  if (keys > kMaxExcludedCoordinateKeys) {
    LV_WARN(logger(),
            "Geocoding: {} unnameable coordinates exceeds the {} the query can carry — not excluding them this "
            "cycle; they will re-appear in the batch",
            keys, kMaxExcludedCoordinateKeys);
    keys = 0;
  }
  std::string sql(kGeocodeHead);
  if (keys > 0) {
    sql += " AND (CAST(ROUND(latitude * 1000) AS INTEGER) || ',' || CAST(ROUND(longitude * 1000) AS INTEGER)) NOT IN (";
    for (std::size_t i = 0; i < keys; ++i) sql += i == 0 ? "?" : ",?";
    sql += ")";
  }
  sql += kGeocodeTail;

  auto conn = index.lock();
  LV_ASSIGN_OR_RETURN(auto stmt, conn->prepare(sql), "");
  LV_RETURN_IF_ERROR(expect_parameters(stmt, static_cast<int>(keys) + 1), "");
  for (std::size_t i = 0; i < keys; ++i)
    LV_RETURN_IF_ERROR(stmt.bind_text(static_cast<int>(i) + 1, excluded_keys[i]), "");
  LV_RETURN_IF_ERROR(stmt.bind_int64(static_cast<int>(keys) + 1, limit), "");

  std::vector<GeocodeCandidate> out;
  LV_RETURN_IF_ERROR(for_each_registry_row(stmt, RowPolicy::skip,
                                           [&](const utils::Statement& row) -> Result<void> {
                                             LV_ASSIGN_OR_RETURN(auto path, read_text_column(row, 0), "");
                                             LV_ASSIGN_OR_RETURN(double lat, read_real_column(row, 1), "");
                                             LV_ASSIGN_OR_RETURN(double lon, read_real_column(row, 2), "");
                                             out.push_back({std::move(path), lat, lon});
                                             return {};
                                           }),
                     "");
  return out;
}

Result<std::vector<EnrichmentCandidate>> photos_pending_enrichment(RegistryIndex& index, std::int64_t limit) {
  auto conn = index.lock();
  LV_ASSIGN_OR_RETURN(auto stmt, conn->prepare(kEnrichment), "");
  LV_RETURN_IF_ERROR(expect_parameters(stmt, 1), "");
  LV_RETURN_IF_ERROR(stmt.bind_int64(1, limit), "");

  std::vector<EnrichmentCandidate> out;
  LV_RETURN_IF_ERROR(
      for_each_registry_row(stmt, RowPolicy::skip,
                            [&](const utils::Statement& row) -> Result<void> {
                              EnrichmentCandidate c;
                              LV_ASSIGN_OR_RETURN(c.file_path, read_text_column(row, 0), "");
                              LV_ASSIGN_OR_RETURN(c.photo_uuid, read_optional_text_column(row, 1), "");
                              LV_ASSIGN_OR_RETURN(c.people, read_optional_text_column(row, 2), "");
                              LV_ASSIGN_OR_RETURN(c.latitude, read_optional_real_column(row, 3), "");
                              out.push_back(std::move(c));
                              return {};
                            }),
      "");
  return out;
}

Result<std::vector<NameCount>> people_counts_between(RegistryIndex& index, std::int64_t from, std::int64_t to) {
  auto conn = index.lock();
  LV_ASSIGN_OR_RETURN(auto stmt, conn->prepare(kPeople), "");
  LV_RETURN_IF_ERROR(bind_range(stmt, from, to), "");

  std::unordered_map<std::string, std::uint64_t> counts;
  LV_RETURN_IF_ERROR(for_each_registry_row(stmt, RowPolicy::skip,
                                           [&](const utils::Statement& row) -> Result<void> {
                                             LV_ASSIGN_OR_RETURN(auto people, read_text_column(row, 0), "");
                                             std::string_view rest = people;
                                             while (true) {
                                               auto comma = rest.find(',');
                                               auto name = text::trim_white_space(rest.substr(0, comma));
                                               if (!name.empty()) ++counts[std::string(name)];
                                               if (comma == std::string_view::npos) break;
                                               rest.remove_prefix(comma + 1);
                                             }
                                             return {};
                                           }),
                     "");
  std::vector<NameCount> out;
  out.reserve(counts.size());
  for (auto& [name, count] : counts) out.push_back({name, count});
  std::stable_sort(out.begin(), out.end(), [](const NameCount& a, const NameCount& b) { return a.count > b.count; });
  return out;
}

Result<std::vector<NameCount>> place_counts_between(RegistryIndex& index, std::int64_t from, std::int64_t to) {
  auto conn = index.lock();
  LV_ASSIGN_OR_RETURN(auto stmt, conn->prepare(kPlaces), "");
  LV_RETURN_IF_ERROR(bind_range(stmt, from, to), "");

  std::vector<NameCount> out;
  LV_RETURN_IF_ERROR(for_each_registry_row(stmt, RowPolicy::skip,
                                           [&](const utils::Statement& row) -> Result<void> {
                                             LV_ASSIGN_OR_RETURN(auto place, read_text_column(row, 0), "");
                                             LV_ASSIGN_OR_RETURN(std::int64_t count, read_int64_column(row, 1), "");
                                             if (count < 0) return fail("invalid value: negative count");
                                             out.push_back({std::move(place), static_cast<std::uint64_t>(count)});
                                             return {};
                                           }),
                     "");
  return out;
}

}  // namespace lumvale::services
