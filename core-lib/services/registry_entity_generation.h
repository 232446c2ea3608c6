// Entity generation after indexing, and the record of one semantic place.
//
// This edition has no knowledge graph, so entity generation derives nothing: it logs
// that it was skipped and reports zero for every count, touching neither the index
// nor the vault. Its callers (the generate-entities task and start-up) still raise
// their events with that result.
//
// A PlaceEntry is one named spot (coordinates and a radius) read from the front
// matter of a place note; the reverse-geocoding worker names photo locations after
// these. The reader is strict like the other record readers: exact key names, other
// keys read past, a key given twice is an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace lumvale::config {
struct AppConfig;
struct Identity;
}  // namespace lumvale::config

namespace lumvale::services {

class RegistryIndex;

// What one generation created or updated; the field names are the keys callers
// report them under, in this order.
struct EntityGenerationResult {
  std::uint64_t people_created = 0;
  std::uint64_t people_updated = 0;
  std::uint64_t places_created = 0;
  std::uint64_t groups_created = 0;
  std::uint64_t events_created = 0;

  bool operator==(const EntityGenerationResult&) const = default;
};

// Logs at debug level that the step was skipped and returns all counts 0; never
// fails. The arguments are what its callers gather for editions that generate.
Result<EntityGenerationResult> run_entity_generation(const config::AppConfig& config,
                                                     const config::Identity& identity, RegistryIndex& index);

inline constexpr double kDefaultPlaceRadiusMeters = 200.0;

struct PlaceEntry {
  std::string name;  // may be empty here; the loader rejects that
  double latitude = 0;
  double longitude = 0;
  double radius_meters = kDefaultPlaceRadiusMeters;
  std::vector<std::string> aliases;
  std::optional<std::string> active_from;   // a YAML null counts as absent
  std::optional<std::string> active_until;  // likewise

  bool operator==(const PlaceEntry&) const = default;
};

// Reads one place note's front-matter text. Errors name the field: "missing field
// `longitude`" (required: name, latitude, longitude, reported in that order),
// "duplicate field `latitude`", "invalid type: string \"x\", expected f64", each
// followed by the position where one is known. Numbers accept integers (150 reads as
// 150.0).
Result<PlaceEntry> read_place_entry(std::string_view frontmatter);

}  // namespace lumvale::services
