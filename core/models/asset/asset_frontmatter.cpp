#include "core/models/asset/asset_frontmatter.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <concepts>
#include <limits>
#include <type_traits>

#include "core/text/time_text.h"
#include "core/yaml/emitter.h"
#include "core/yaml/event_reader.h"
#include "core/yaml/scalar.h"

namespace lumvale::asset {

namespace {

using yaml::Event;
using yaml::EventReader;

// ---------------------------------------------------------------- reading values
// Each reader starts at the value's first event and leaves the reader on its last.

using yaml::describe_event;

std::unexpected<Error> invalid_type(const EventReader& r, std::string_view expected) {
  return fail(yaml::invalid_type_here(r, expected));
}

std::unexpected<Error> invalid_value(const EventReader& r, std::string_view expected) {
  return fail(r.error_here(fmt::format("invalid value: {}, expected {}", describe_event(r), expected)));
}

// Whether the value is an unquoted null, which leaves an optional field unset.
bool is_null_value(const EventReader& r) { return r.event() == Event::scalar && yaml::is_null(r.scalar()); }

// Any scalar's text, as a required text (list items, items of visible_life_assets).
Result<void> read_text(EventReader& r, std::string& dst) {
  if (r.event() != Event::scalar) return invalid_type(r, "a string");
  dst.assign(r.scalar().text);
  return {};
}

Result<void> read_value(EventReader& r, std::optional<std::string>& dst) {
  if (is_null_value(r)) return {};
  if (r.event() != Event::scalar) return invalid_type(r, "a string");
  dst.emplace(r.scalar().text);
  return {};
}

Result<void> read_value(EventReader& r, std::optional<bool>& dst) {
  if (is_null_value(r)) return {};
  std::optional<bool> b;
  if (r.event() == Event::scalar) b = yaml::to_bool(r.scalar());
  if (!b) return invalid_type(r, "a boolean");
  dst = *b;
  return {};
}

Result<void> read_value(EventReader& r, std::optional<double>& dst) {
  if (is_null_value(r)) return {};
  std::optional<double> f;
  if (r.event() == Event::scalar) f = yaml::to_float(r.scalar());
  if (!f) return invalid_type(r, "f64");
  dst = *f;
  return {};
}

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
}

// Whole numbers: a fraction or a non-number is a wrong type, a number outside T's
// range a wrong value.
template <std::integral T>
Result<void> read_value(EventReader& r, std::optional<T>& dst) {
  if (is_null_value(r)) return {};
  std::optional<yaml::Integer> i;
  if (r.event() == Event::scalar) i = yaml::to_integer(r.scalar());
  if (!i) return invalid_type(r, integer_name<T>());
  using U = std::uint64_t;
  if (!i->fits) return invalid_value(r, integer_name<T>());
  if (i->negative && i->magnitude != 0) {
    if constexpr (std::is_unsigned_v<T>) {
      return invalid_value(r, integer_name<T>());
    } else {
      if (i->magnitude > U(std::numeric_limits<T>::max()) + 1) return invalid_value(r, integer_name<T>());
      dst = static_cast<T>(-static_cast<std::int64_t>(i->magnitude - 1) - 1);
      return {};
    }
  }
  if (i->magnitude > U(std::numeric_limits<T>::max())) return invalid_value(r, integer_name<T>());
  dst = static_cast<T>(i->magnitude);
  return {};
}

constexpr std::string_view kTimeExpected = "an RFC 3339 date and time with a UTC offset";

Result<void> read_value(EventReader& r, std::optional<UtcTime>& dst) {
  if (is_null_value(r)) return {};
  if (r.event() != Event::scalar) return invalid_type(r, kTimeExpected);
  auto parsed = text::parse_rfc3339(r.scalar().text);
  if (!parsed) return invalid_value(r, kTimeExpected);
  dst = parsed->utc;
  return {};
}

template <StatusVocabulary E>
Result<void> read_spelling(EventReader& r, E& dst) {
  if (r.event() != Event::scalar) return invalid_type(r, "a string");
  auto value = from_spelling<E>(r.scalar().text);
  if (!value) return fail(r.error_here(value.error().message()));
  dst = *value;
  return {};
}

// `status` has no null escape: `status: ~` is an unknown spelling like any other.
Result<void> read_value(EventReader& r, AssetStatus& dst) { return read_spelling(r, dst); }

template <StatusVocabulary E>
Result<void> read_value(EventReader& r, std::optional<E>& dst) {
  if (is_null_value(r)) return {};
  E value{};
  LV_RETURN_IF_ERROR(read_spelling(r, value), "");
  dst = value;
  return {};
}

Result<void> read_value(EventReader& r, std::optional<std::vector<std::string>>& dst) {
  if (is_null_value(r)) return {};
  if (r.event() != Event::sequence_start) return invalid_type(r, "a sequence");
  std::vector<std::string> items;
  for (;;) {
    LV_ASSIGN_OR_RETURN(Event e, r.next(), "");
    if (e == Event::sequence_end) break;
    LV_RETURN_IF_ERROR(read_text(r, items.emplace_back()), "");
  }
  dst = std::move(items);
  return {};
}

constexpr std::array<std::string_view, 5> kItemKeys = {"ref_label", "file_path", "asset_type", "date",
                                                       "title"};

Result<void> read_item(EventReader& r, VisibleLifeAssetItem& item) {
  if (r.event() != Event::mapping_start) return invalid_type(r, "struct VisibleLifeAssetItem");
  std::string* fields[] = {&item.ref_label, &item.file_path, &item.asset_type, &item.date, &item.title};
  return yaml::read_required_fields(r, kItemKeys, [&](std::size_t idx) { return read_text(r, *fields[idx]); });
}

Result<void> read_value(EventReader& r, std::optional<std::vector<VisibleLifeAssetItem>>& dst) {
  if (is_null_value(r)) return {};
  if (r.event() != Event::sequence_start) return invalid_type(r, "a sequence");
  std::vector<VisibleLifeAssetItem> items;
  for (;;) {
    LV_ASSIGN_OR_RETURN(Event e, r.next(), "");
    if (e == Event::sequence_end) break;
    LV_RETURN_IF_ERROR(read_item(r, items.emplace_back()), "");
  }
  dst = std::move(items);
  return {};
}

// ---------------------------------------------------------------- writing values

void write_key(std::string& out, std::string_view key) {
  out += key;
  out += ':';
}

Result<void> write_text(std::string& out, std::string_view key, std::string_view text, int indent) {
  if (!yaml::append_text(out, text, indent)) return fail(fmt::format("field `{}` is not valid UTF-8", key));
  return {};
}

template <class T>
Result<void> write_field(std::string& out, std::string_view key, const std::optional<T>& value) {
  if (!value) return {};
  write_key(out, key);
  const T& v = *value;
  if constexpr (std::is_same_v<T, std::string>) {
    return write_text(out, key, v, 0);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? " true\n" : " false\n";
  } else if constexpr (std::is_same_v<T, double>) {
    out += ' ';
    yaml::append_float(out, v);
    out += '\n';
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    out += ' ';
    yaml::append_unsigned(out, v);
    out += '\n';
  } else if constexpr (std::is_integral_v<T>) {
    out += ' ';
    yaml::append_integer(out, v);
    out += '\n';
  } else if constexpr (std::is_same_v<T, UtcTime>) {
    out += ' ';
    out += text::rfc3339_utc(v, text::UtcOffset::z);  // always plain: digits, '-', ':', 'T', '.', 'Z'
    out += '\n';
  } else if constexpr (StatusVocabulary<T>) {
    out += ' ';
    out += spelling(v);
    out += '\n';
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (v.empty()) out += " []";
    out += '\n';
    for (const std::string& item : v) {
      out += "  -";
      LV_RETURN_IF_ERROR(write_text(out, key, item, 2), "");
    }
  } else {
    static_assert(std::is_same_v<T, std::vector<VisibleLifeAssetItem>>);
    if (v.empty()) out += " []";
    out += '\n';
    for (const VisibleLifeAssetItem& item : v) {
      const std::string* texts[] = {&item.ref_label, &item.file_path, &item.asset_type, &item.date,
                                    &item.title};
      for (std::size_t i = 0; i < kItemKeys.size(); ++i) {
        out += i == 0 ? "  - " : "    ";
        write_key(out, kItemKeys[i]);
        LV_RETURN_IF_ERROR(write_text(out, key, *texts[i], 4), "");
      }
    }
  }
  return {};
}

Result<void> write_field(std::string& out, std::string_view key, AssetStatus status) {
  write_key(out, key);
  out += ' ';
  out += spelling(status);
  out += '\n';
  return {};
}

// ---------------------------------------------------------------- the field table

// The record's keys in declaration order, which is also the order they are written in.
// clang-format off
#define LV_ASSET_FIELDS(X)                                                                                  \
  X(status) X(visual_status) X(audio_status) X(source_file) X(source_file_xxhash) X(photo_uuid)             \
  X(local_identifier) X(cloud_identifier) X(media_type) X(transcribed_at) X(captioned_at) X(duration_secs)  \
  X(caption) X(transcription) X(caption_model) X(transcription_language) X(transcription_translated)        \
  X(language_override) X(caption_error) X(caption_retry_after) X(caption_fetch_attempts) X(caption_source)  \
  X(transcription_error) X(transcription_partial) X(transcription_coverage_secs) X(error) X(lock)           \
  X(md_created_at) X(captured_at) X(review_status) X(reviewed_at) X(source_type) X(detected_origin)         \
  X(original_filename) X(intent) X(intent_notes) X(life_domains) X(photo_modification_date)                 \
  X(voice_source) X(title) X(source_clip) X(is_review_memo) X(visible_life_assets) X(identity)              \
  X(registry_source) X(registry_provider) X(account_id) X(is_favorite) X(is_hidden)                         \
  X(transcription_accepted) X(transcript_only) X(ephemeral) X(original_captured_at) X(date_source)          \
  X(last_synced_at) X(sync_status) X(why_captured) X(people) X(latitude) X(longitude) X(locality)           \
  X(country) X(location_name) X(no_location) X(utc_offset) X(live_video) X(origin) X(origin_app)            \
  X(received) X(albums) X(triage_status) X(triage_is_task) X(triage_urgency) X(triage_needs_claude)         \
  X(triage_extracted_task) X(triage_life_domains) X(triaged_at) X(triage_reminder_created) X(memo_kind)     \
  X(memo_kind_by) X(memo_about) X(ocr_text) X(device_make) X(device_model) X(transcription_elapsed_secs)
// clang-format on

struct Field {
  std::string_view key;
  Result<void> (*read)(EventReader&, AssetFrontmatter&);
  Result<void> (*write)(std::string&, const AssetFrontmatter&);
};

#define LV_ASSET_FIELD(name)                                                              \
  Field{#name, [](EventReader& r, AssetFrontmatter& f) { return read_value(r, f.name); }, \
        [](std::string& out, const AssetFrontmatter& f) { return write_field(out, #name, f.name); }},

constexpr Field kFields[] = {LV_ASSET_FIELDS(LV_ASSET_FIELD)};
constexpr std::size_t kFieldCount = std::size(kFields);
static_assert(kFieldCount == 85);

#undef LV_ASSET_FIELD
#undef LV_ASSET_FIELDS

// Keys sorted for a binary search, with their field's index.
struct KeyIndex {
  std::array<std::pair<std::string_view, std::uint8_t>, kFieldCount> sorted;
  constexpr KeyIndex() : sorted() {
    for (std::size_t i = 0; i < kFieldCount; ++i) sorted[i] = {kFields[i].key, static_cast<std::uint8_t>(i)};
    std::sort(sorted.begin(), sorted.end());
  }
  int find(std::string_view key) const {
    auto it = std::lower_bound(sorted.begin(), sorted.end(), key,
                               [](const auto& entry, std::string_view k) { return entry.first < k; });
    return it != sorted.end() && it->first == key ? it->second : -1;
  }
};

constexpr KeyIndex kKeyIndex;

}  // namespace

namespace {

Result<AssetFrontmatter> read_record(EventReader& r) {
  AssetFrontmatter fm;
  LV_ASSIGN_OR_RETURN(Event e, r.next(), "");
  // A block of only comments, or a bare null, is an empty mapping.
  if (e == Event::scalar && yaml::is_null(r.scalar())) {
    LV_ASSIGN_OR_RETURN(e, r.next(), "");
  }
  if (e == Event::end) return fail("missing field `status`");
  if (e != Event::mapping_start) return invalid_type(r, "struct AssetFrontmatter");

  std::bitset<kFieldCount> seen;
  for (;;) {
    LV_ASSIGN_OR_RETURN(e, r.next(), "");
    if (e == Event::mapping_end) break;
    const yaml::Mark key_at = r.mark();
    int idx = -1;
    if (e == Event::scalar)
      idx = kKeyIndex.find(r.scalar().text);
    else
      LV_RETURN_IF_ERROR(r.skip(), "");  // a collection as a key is never one of ours
    LV_ASSIGN_OR_RETURN(e, r.next(), "");
    if (idx < 0) {
      LV_RETURN_IF_ERROR(r.skip(), "");
      continue;
    }
    if (seen[idx])
      return fail(EventReader::error_at(fmt::format("duplicate field `{}`", kFields[idx].key), key_at));
    seen[idx] = true;
    LV_RETURN_IF_ERROR(kFields[idx].read(r, fm), "");
  }
  // Whatever follows the mapping must be the end of the text (or a syntax error).
  LV_ASSIGN_OR_RETURN(e, r.next(), "");
  if (!seen[0]) return fail("missing field `status`");
  return fm;
}

}  // namespace

Result<AssetFrontmatter> asset_frontmatter_from_yaml(std::string_view yaml_block) {
  // Blocks we wrote ourselves take the quick path; its events have no positions, so a
  // refusal is read again by libyaml to say where (the outcome is the same).
  EventReader quick(yaml_block, yaml::Options{.quick_scan = true});
  auto fm = read_record(quick);
  if (fm || !quick.quick_scanned()) return fm;
  EventReader precise(yaml_block);
  return read_record(precise);
}

Result<std::string> asset_frontmatter_to_yaml(const AssetFrontmatter& fm) {
  std::string out;
  out.reserve(1024 + (fm.transcription ? fm.transcription->size() : 0) +
              (fm.caption ? fm.caption->size() : 0));
  for (const Field& field : kFields) LV_RETURN_IF_ERROR(field.write(out, fm), "");
  return out;
}

void settle_status_after_worker(AssetFrontmatter& fm) {
  fm.status = status_after_worker(fm.status, fm.visual_status, fm.audio_status);
}

}  // namespace lumvale::asset
