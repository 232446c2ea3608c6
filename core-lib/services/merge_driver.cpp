#include "core-lib/services/merge_driver.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "core/error.h"
#include "core/text/time_text.h"
#include "core/text/unicode.h"
#include "core/yaml/event_reader.h"
#include "core/yaml/scalar.h"

namespace lumvale::services {

namespace {

using yaml::Event;
using yaml::EventReader;

// Builds the value whose first event is current; leaves the reader on its last event.
// An alias can't be followed (the reader doesn't keep anchors), so it makes the whole
// front matter unreadable rather than silently standing for nothing.
Result<YamlValue> read_value(EventReader& r);

// A text that is equal for two keys exactly when they are the same key: a string is
// the same key however it was quoted.
void append_identity(std::string& out, const YamlValue& v) {
  switch (v.kind) {
    case YamlValue::Kind::scalar:
      out += v.is_string() ? 's' : 'v';
      out += std::to_string(v.text.size());
      out += ':';
      out += v.text;
      break;
    case YamlValue::Kind::sequence:
      out += '[';
      for (const auto& item : v.items) append_identity(out, item);
      out += ']';
      break;
    case YamlValue::Kind::mapping:
      out += '{';
      for (const auto& [k, val] : v.entries) {
        append_identity(out, k);
        append_identity(out, val);
      }
      out += '}';
      break;
  }
}

std::string key_identity(const YamlValue& key) {
  std::string out;
  append_identity(out, key);
  return out;
}

Result<YamlValue> read_value(EventReader& r) {
  YamlValue v;
  switch (r.event()) {
    case Event::scalar: {
      auto s = r.scalar();
      v.text.assign(s.text);
      v.plain = s.plain;
      return v;
    }
    case Event::sequence_start:
      v.kind = YamlValue::Kind::sequence;
      for (;;) {
        LV_ASSIGN_OR_RETURN(Event e, r.next(), "");
        if (e == Event::sequence_end) return v;
        LV_ASSIGN_OR_RETURN(YamlValue item, read_value(r), "");
        v.items.push_back(std::move(item));
      }
    case Event::mapping_start: {
      v.kind = YamlValue::Kind::mapping;
      // Keys by identity, so a mapping of many keys stays linear.
      std::unordered_set<std::string> seen_keys;
      for (;;) {
        LV_ASSIGN_OR_RETURN(Event e, r.next(), "");
        if (e == Event::mapping_end) return v;
        const yaml::Mark key_at = r.mark();
        LV_ASSIGN_OR_RETURN(YamlValue key, read_value(r), "");
        LV_RETURN_IF_ERROR(r.next(), "");
        LV_ASSIGN_OR_RETURN(YamlValue value, read_value(r), "");
        if (!seen_keys.insert(key_identity(key)).second)
          return fail(EventReader::error_at("duplicate entry in a mapping", key_at));
        v.entries.emplace_back(std::move(key), std::move(value));
      }
    }
    case Event::alias:
      return fail(r.error_here("aliases are not supported"));
    default:
      return fail(r.error_here("unexpected end of the YAML text"));
  }
}

// The front matter as a mapping; none when it doesn't read or isn't one.
std::optional<YamlValue> read_mapping(std::string_view yaml_text) {
  EventReader r(yaml_text);
  auto first = r.next();
  if (!first || *first != Event::mapping_start) return std::nullopt;
  auto value = read_value(r);
  if (!value) return std::nullopt;
  auto after = r.next();  // the end of the text, or a syntax error or second document
  if (!after || *after != Event::end) return std::nullopt;
  return std::move(*value);
}

// The section after the first `heading`: its lines up to the next line starting "## ",
// joined and trimmed.
bool section_has_text(std::string_view body, std::string_view heading) {
  auto at = body.find(heading);
  if (at == std::string_view::npos) return false;
  std::string_view rest = body.substr(at + heading.size());
  while (!rest.empty()) {
    auto eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    if (line.starts_with("## ")) break;
    if (!line.ends_with('\r')) {
      if (!text::trim_white_space(line).empty()) return true;
    } else if (!text::trim_white_space(line.substr(0, line.size() - 1)).empty()) {
      return true;
    }
    if (eol == std::string_view::npos) break;
    rest.remove_prefix(eol + 1);
  }
  return false;
}

constexpr std::array<std::string_view, 4> kEntityFolders = {"people", "places", "events", "groups"};

constexpr std::array<std::string_view, 12> kDerivedKeys = {
    "members",    "date_start",  "date_end",       "subtitle",        "first_seen",      "last_seen",
    "confidence", "photo_count", "co_occurs_with", "memory_category", "source_evidence", "best_photo_uuid"};

bool strip_suffix(std::string_view& s, std::string_view suffix) {
  if (!s.ends_with(suffix)) return false;
  s.remove_suffix(suffix.size());
  return true;
}

}  // namespace

YamlValue YamlValue::quoted(std::string text) {
  YamlValue v;
  v.text = std::move(text);
  v.plain = false;
  return v;
}

YamlValue YamlValue::mapping() {
  YamlValue v;
  v.kind = Kind::mapping;
  return v;
}

bool YamlValue::is_string() const {
  if (kind != Kind::scalar) return false;
  if (!plain) return true;
  yaml::Scalar s{text, true, {}};
  return !yaml::is_null(s) && !yaml::to_bool(s) && !yaml::to_float(s);
}

const YamlValue* YamlValue::find(std::string_view key) const {
  for (const auto& [k, v] : entries)
    if (k.is_string() && k.text == key) return &v;
  return nullptr;
}

NoteSide split_note_mapping(std::string_view note) {
  if (note.starts_with("---\n")) {
    std::string_view rest = note.substr(4);
    if (auto end = rest.find("\n---"); end != std::string_view::npos) {
      if (auto mapping = read_mapping(rest.substr(0, end))) {
        std::string_view body = rest.substr(end + 4);
        if (body.starts_with('\n')) body.remove_prefix(1);
        return {std::move(*mapping), std::string(body)};
      }
    }
  }
  return {YamlValue::mapping(), std::string(note)};
}

bool group_anchor_present(std::string_view key, const YamlValue& front_matter, std::string_view body) {
  if (const YamlValue* v = front_matter.find(key);
      v && v->is_string() && !text::trim_white_space(v->text).empty())
    return true;
  if (key != "transcription") return false;
  return section_has_text(body, "## Transcription") || section_has_text(body, "## Audio Transcription");
}

int status_rank(std::optional<std::string_view> status) {
  if (!status) return 0;
  static constexpr std::pair<std::string_view, int> kRanks[] = {
      {"done", 5}, {"not_applicable", 4}, {"pending", 3}, {"cancelled", 2}, {"failed", 1}};
  for (const auto& [word, rank] : kRanks)
    if (*status == word) return rank;
  return 0;
}

TimestampOrder is_later_timestamp(std::optional<std::string_view> a, std::optional<std::string_view> b) {
  if (!a || !b) return TimestampOrder::undecided;
  auto ta = text::parse_rfc3339(*a);
  auto tb = text::parse_rfc3339(*b);
  bool later = ta && tb ? ta->utc > tb->utc : *a > *b;
  return later ? TimestampOrder::later : TimestampOrder::not_later;
}

std::optional<std::string_view> entity_folder_of(std::string_view path) {
  std::array<std::string_view, 4> pieces;
  std::size_t count = 0;
  for (;;) {
    auto slash = path.find('/');
    if (count == pieces.size()) return std::nullopt;  // a fifth piece
    pieces[count++] = path.substr(0, slash);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (count != 4 || pieces[0] != "Registry" || !pieces[3].ends_with(".md")) return std::nullopt;
  for (std::string_view folder : kEntityFolders)
    if (pieces[2] == folder) return folder;
  return std::nullopt;
}

std::optional<std::string_view> derived_entity_field(std::optional<std::string_view> folder,
                                                     std::string_view key) {
  if (!folder) return std::nullopt;
  if (*folder == "events") return folder;
  if (std::find(kDerivedKeys.begin(), kDerivedKeys.end(), key) != kDerivedKeys.end()) return folder;
  return std::nullopt;
}

bool is_generated_group_name(const YamlValue* value) {
  if (!value || !value->is_string()) return false;
  std::string_view name = value->text;
  while (strip_suffix(name, " (family)")) {
  }
  while (strip_suffix(name, " (colleagues)")) {
  }
  auto plus = name.rfind(" + ");
  if (plus == std::string_view::npos) return false;
  std::string_view tail = name.substr(plus + 3);
  if (!strip_suffix(tail, " others") || tail.empty()) return false;
  return std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void push_merge_note(std::vector<MergeNote>& notes, std::string_view key, std::string_view reason) {
  notes.push_back(MergeNote{std::string(key), std::string(reason)});
}

}  // namespace lumvale::services
