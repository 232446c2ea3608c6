#include "decisions/set_keys.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/text/unicode.h"
#include "core/yaml/event_reader.h"
#include "core/yaml/scalar.h"

namespace lumvale::decisions {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

bool has_separator(std::string_view s) {
  return s.find('/') != std::string_view::npos || s.find('\\') != std::string_view::npos;
}

// The money edition's built-in entries: a set may not take the name of one of them, or
// of the folder one lives in, since its listing shows them side by side.
constexpr std::array<std::string_view, 24> kMoneyBuiltInEntries = {
    "round.md",   "ledger.md",   "accepted.md", "favours.md", "axes.md", "requests.md",
    "actions.md", "rows",        "reports",     "items",      "views",   "raw",
    "asks",       "evidence",    "lines",       "share",      "phone",   "bills.md",
    "bills",      "bills/files", "holdings",    "debts.md",   "costs",   "research"};

constexpr std::array<std::string_view, 7> kAreasReserved = {"sets",    "areas",       "phone",       "share",
                                                            "studios", "workstreams", "first-answer"};

bool names_money_built_in(std::string_view lowered) {
  if (lowered == "sets") return true;
  for (std::string_view entry : kMoneyBuiltInEntries) {
    std::string_view segment = entry.substr(0, entry.find('/'));
    if (lowered == segment) return true;
    if (segment.ends_with(".md") && lowered == segment.substr(0, segment.size() - 3)) return true;
  }
  return false;
}

}  // namespace

std::string_view sets_folder(SetsFlavour flavour) {
  switch (flavour) {
    case SetsFlavour::books:
      return "Notes/bookkeeping/books";
    case SetsFlavour::money:
      return "Notes/money/sets";
    case SetsFlavour::areas:
      return "Notes/tandry/sets";
  }
  return {};
}

bool is_period_key(std::string_view key) {
  if (key.size() == 4) return all_digits(key);
  if (key.size() != 7 || !all_digits(key.substr(0, 4)) || key[4] != '-') return false;
  if (is_digit(key[5]) && is_digit(key[6])) return true;
  return (key[5] == 'Q' || key[5] == 'q') && is_digit(key[6]);
}

bool is_reserved_set_name(SetsFlavour flavour, std::string_view key) {
  switch (flavour) {
    case SetsFlavour::books:
      return key == "books";
    case SetsFlavour::money: {
      std::string_view trimmed = text::trim_white_space(key);
      if (trimmed.empty() || trimmed == "." || trimmed == ".." || has_separator(trimmed)) return true;
      return names_money_built_in(text::to_lower_full(trimmed));
    }
    case SetsFlavour::areas: {
      std::string lowered = text::to_lower_full(text::trim_white_space(key));
      if (lowered.empty() || has_separator(lowered) || lowered.starts_with('.')) return true;
      for (std::string_view name : kAreasReserved)
        if (lowered == name) return true;
      return false;
    }
  }
  return false;
}

std::optional<std::string> set_key_from_note_name(SetsFlavour flavour, std::string_view file_name) {
  if (!file_name.ends_with(".md") || file_name.size() <= 3 || file_name.starts_with('.')) return std::nullopt;
  std::string_view stem = file_name.substr(0, file_name.size() - 3);
  if (has_separator(stem)) return std::nullopt;
  if (flavour != SetsFlavour::books && (is_reserved_set_name(flavour, stem) || is_period_key(stem)))
    return std::nullopt;
  return std::string(stem);
}

// --- ManifestLocation ---

namespace {

using yaml::Event;
using yaml::EventReader;

using yaml::describe_event;

std::unexpected<Error> invalid_type(const EventReader& r, std::string_view expected) {
  return fail(yaml::invalid_type_here(r, expected));
}

constexpr std::array<std::string_view, 3> kFields = {"name", "lat", "lon"};

}  // namespace

Result<ManifestLocation> read_manifest_location(EventReader& r) {
  const yaml::Mark at = r.mark();
  if (r.event() == Event::scalar && r.scalar().plain && r.scalar().text.empty())
    return fail(EventReader::error_at("missing field `name`", at));
  if (r.event() != Event::mapping_start) return invalid_type(r, "struct ManifestLocation");

  ManifestLocation out;
  LV_RETURN_IF_ERROR(yaml::read_required_fields(r, kFields,
                                                [&](std::size_t idx) -> Result<void> {
                                                  if (idx == 0) {
                                                    if (r.event() != Event::scalar) return invalid_type(r, "a string");
                                                    out.name.assign(r.scalar().text);
                                                    return {};
                                                  }
                                                  auto number = r.event() == Event::scalar
                                                                    ? yaml::to_float(r.scalar())
                                                                    : std::nullopt;
                                                  if (!number) return invalid_type(r, "f64");
                                                  (idx == 1 ? out.lat : out.lon) = *number;
                                                  return {};
                                                }),
                     "");
  return out;
}

Result<ManifestLocation> read_manifest_location(std::string_view yaml) {
  EventReader r(yaml);
  LV_ASSIGN_OR_RETURN(Event e, r.next(), "");
  if (e == Event::end) return fail("missing field `name`");  // no text at all
  LV_ASSIGN_OR_RETURN(ManifestLocation out, read_manifest_location(r), "");
  // Only the end of the text (or a syntax error in what follows) may come after it.
  LV_ASSIGN_OR_RETURN(e, r.next(), "");
  return out;
}

}  // namespace lumvale::decisions
