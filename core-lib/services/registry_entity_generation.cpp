#include "core-lib/services/registry_entity_generation.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bitset>

#include "core/log.h"
#include "core/yaml/event_reader.h"
#include "core/yaml/scalar.h"

namespace lumvale::services {
namespace {

using yaml::Event;
using yaml::EventReader;

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::services::registry_entity_generation");
  return l;
}

using yaml::describe_event;

std::unexpected<Error> invalid_type(const EventReader& r, std::string_view expected) {
  return fail(yaml::invalid_type_here(r, expected));
}

Result<void> read_text(EventReader& r, std::string& dst) {
  if (r.event() != Event::scalar) return invalid_type(r, "a string");
  dst.assign(r.scalar().text);
  return {};
}

Result<void> read_optional_text(EventReader& r, std::optional<std::string>& dst) {
  if (r.event() == Event::scalar && yaml::is_null(r.scalar())) {
    dst.reset();
    return {};
  }
  std::string text;
  LV_RETURN_IF_ERROR(read_text(r, text), "");
  dst = std::move(text);
  return {};
}

Result<void> read_number(EventReader& r, double& dst) {
  std::optional<double> value;
  if (r.event() == Event::scalar) value = yaml::to_float(r.scalar());
  if (!value) return invalid_type(r, "f64");
  dst = *value;
  return {};
}

// Not optional: a null list is a wrong type, not an empty one.
Result<void> read_text_list(EventReader& r, std::vector<std::string>& dst) {
  if (r.event() != Event::sequence_start) return invalid_type(r, "a sequence");
  dst.clear();
  for (;;) {
    LV_ASSIGN_OR_RETURN(Event e, r.next(), "");
    if (e == Event::sequence_end) break;
    LV_RETURN_IF_ERROR(read_text(r, dst.emplace_back()), "");
  }
  return {};
}

enum Field : std::size_t { name, latitude, longitude, radius_meters, aliases, active_from, active_until, count };
constexpr std::array<std::string_view, Field::count> kKeys = {
    "name", "latitude", "longitude", "radius_meters", "aliases", "active_from", "active_until"};

Result<void> read_field(EventReader& r, std::size_t field, PlaceEntry& entry) {
  switch (field) {
    case Field::name:
      return read_text(r, entry.name);
    case Field::latitude:
      return read_number(r, entry.latitude);
    case Field::longitude:
      return read_number(r, entry.longitude);
    case Field::radius_meters:
      return read_number(r, entry.radius_meters);
    case Field::aliases:
      return read_text_list(r, entry.aliases);
    case Field::active_from:
      return read_optional_text(r, entry.active_from);
    default:
      return read_optional_text(r, entry.active_until);
  }
}

}  // namespace

Result<EntityGenerationResult> run_entity_generation(const config::AppConfig&, const config::Identity&,
                                                     RegistryIndex&) {
  LV_DEBUG(logger(), "Entity generation skipped — scribbet has no knowledge graph");
  return EntityGenerationResult{};
}

Result<PlaceEntry> read_place_entry(std::string_view frontmatter) {
  EventReader r(frontmatter);
  LV_ASSIGN_OR_RETURN(Event e, r.next(), "");
  if (e == Event::end) return fail("missing field `name`");
  if (e != Event::mapping_start) return invalid_type(r, "struct PlaceEntry");
  const yaml::Mark at = r.mark();

  PlaceEntry entry;
  std::bitset<Field::count> seen;
  for (;;) {
    LV_ASSIGN_OR_RETURN(e, r.next(), "");
    if (e == Event::mapping_end) break;
    const yaml::Mark key_at = r.mark();
    std::size_t idx = kKeys.size();
    if (e == Event::scalar)
      idx = std::find(kKeys.begin(), kKeys.end(), r.scalar().text) - kKeys.begin();
    else
      LV_RETURN_IF_ERROR(r.skip(), "");
    LV_ASSIGN_OR_RETURN(e, r.next(), "");
    if (idx == kKeys.size()) {
      LV_RETURN_IF_ERROR(r.skip(), "");
      continue;
    }
    if (seen[idx]) return fail(EventReader::error_at(fmt::format("duplicate field `{}`", kKeys[idx]), key_at));
    seen[idx] = true;
    LV_RETURN_IF_ERROR(read_field(r, idx, entry), "");
  }
  for (std::size_t required : {Field::name, Field::latitude, Field::longitude})
    if (!seen[required]) return fail(EventReader::error_at(fmt::format("missing field `{}`", kKeys[required]), at));
  LV_ASSIGN_OR_RETURN(e, r.next(), "");
  LV_ASSERT(e == Event::end, "a node is followed only by the end of its document");
  return entry;
}

}  // namespace lumvale::services
