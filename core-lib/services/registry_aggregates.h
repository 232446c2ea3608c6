// People and places of the photos and videos in the registry index: the batches the
// media workers take their next work from (reverse geocoding of coordinates, and the
// people-and-location enrichment), and the counts the daily life rollup writes into a
// day's note. All of them cover every identity in the index.
//
// Each call holds the index's connection lock from preparing its statement to reading
// its last row (the people counts are gathered and sorted under it too). A row that
// cannot be read is left out, and a database error while stepping ends the list with
// the rows read so far; an error while preparing or binding is the call's error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace lumvale::services {

class RegistryIndex;

// The most excluded coordinate keys one geocoding query carries as parameters.
inline constexpr std::size_t kMaxExcludedCoordinateKeys = 5000;

struct GeocodeCandidate {
  std::string file_path;
  double latitude = 0;
  double longitude = 0;
  bool operator==(const GeocodeCandidate&) const = default;
};

struct EnrichmentCandidate {
  std::string file_path;
  std::optional<std::string> photo_uuid;
  std::optional<std::string> people;
  std::optional<double> latitude;
  bool operator==(const EnrichmentCandidate&) const = default;
};

struct NameCount {
  std::string name;
  std::uint64_t count = 0;
  bool operator==(const NameCount&) const = default;
};

// The key of the ~0.001 degree cell of a coordinate, "round(lat*1000),round(lon*1000)"
// with halves rounded away from zero: the same text SQLite forms from a row, so the
// geocoding worker can remember cells its geocoder failed to name.
std::string coordinate_key(double latitude, double longitude);

// Photos and videos with valid, non-zero coordinates and neither locality nor country,
// newest first, at most `limit`, leaving out cells in `excluded_keys`. More than
// kMaxExcludedCoordinateKeys keys are not carried: a warning is logged and the batch is
// taken without exclusion (those cells come back once more rather than the worker
// starving).
Result<std::vector<GeocodeCandidate>> coordinates_pending_geocode(RegistryIndex& index, std::int64_t limit,
                                                                  const std::vector<std::string>& excluded_keys);

// Photos and videos with a photo UUID whose people were never filled, or that have no
// coordinates and are not marked as having none; newest first, at most `limit`.
Result<std::vector<EnrichmentCandidate>> photos_pending_enrichment(RegistryIndex& index, std::int64_t limit);

// Each person in the photos and videos captured in [from, to), most frequent first:
// the `people` lists split at ',' and trimmed of Unicode white space, empty names
// dropped, names compared exactly. Equal counts come in no defined order.
Result<std::vector<NameCount>> people_counts_between(RegistryIndex& index, std::int64_t from, std::int64_t to);

// Each place (location_name when set, an empty one included, else locality) of the
// photos and videos captured in [from, to), most frequent first. Equal counts come in
// no defined order.
Result<std::vector<NameCount>> place_counts_between(RegistryIndex& index, std::int64_t from, std::int64_t to);

}  // namespace lumvale::services
