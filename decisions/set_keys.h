// Set keys of the sets listings (bookkeeping books, money sets, areas-of-help sets)
// from the file names of their notes, the names those listings keep for themselves,
// and `ManifestLocation`, the place of an entry in the YAML manifests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace lumvale::yaml {
class EventReader;
}

namespace lumvale::decisions {

// Which sets folder a note name comes from.
enum class SetsFlavour : std::uint8_t {
  books = 0,  // "Notes/bookkeeping/books"
  money = 1,  // "Notes/money/sets"
  areas = 2,  // "Notes/tandry/sets"
};

// The vault-relative folder of the flavour's set notes.
std::string_view sets_folder(SetsFlavour flavour);

// "2024", "2024-05", "2024-Q3" or "2024-q3" (ASCII digits only); false for anything
// else, other lengths included.
bool is_period_key(std::string_view key);

// Whether `key` names something the flavour's listing keeps for itself, so no set may
// be called that:
//   books: exactly "books";
//   money: after trimming white space, empty, "." or "..", holding '/' or '\', or,
//          lower-cased, "sets" or the first path segment (with or without its ".md")
//          of one of the money edition's built-in entries ("ledger.md", "bills/files", ...);
//   areas: after trimming and lower-casing, empty, holding '/' or '\', beginning with
//          '.', or one of "sets", "areas", "phone", "share", "studios", "workstreams",
//          "first-answer".
bool is_reserved_set_name(SetsFlavour flavour, std::string_view key);

// The set key of a note's file name (the last path component): the name less ".md"
// (lower case exactly). None when the name does not end in ".md", is only ".md",
// begins with '.', or holds '/' or '\'; for money and areas also when the stem is a
// reserved name or a period key. Books keep every other stem ("sets.md" gives "sets").
std::optional<std::string> set_key_from_note_name(SetsFlavour flavour, std::string_view file_name);

// The place of a manifest entry. Read only, never written by this system.
struct ManifestLocation {
  std::string name;
  double lat = 0;  // degrees
  double lon = 0;  // degrees
  bool operator==(const ManifestLocation&) const = default;
};

// Reads a ManifestLocation from a YAML text holding just that value (one document).
// The value must be a mapping with `name` (any scalar, taken as written), `lat` and
// `lon` (numbers); other keys are passed over. An empty value counts as an empty
// mapping. Errors, each followed by " at line L column C": "missing field `<key>`" (the
// first missing of name, lat, lon), "duplicate field `<key>`", "invalid type: <what>,
// expected struct ManifestLocation" (a sequence, a scalar), "invalid type: <what>,
// expected f64", "invalid type: <what>, expected a string", and the YAML reader's own.
// Aliases are not expanded: one in place of a field's value is refused.
Result<ManifestLocation> read_manifest_location(std::string_view yaml);

// The same as a field of a manifest record whose reader is walking `reader`: starts at
// the value's first event and leaves the reader on its last.
Result<ManifestLocation> read_manifest_location(yaml::EventReader& reader);

}  // namespace lumvale::decisions
