// The pieces the vault's merge driver is built from. Notes the system regenerates
// (asset notes, entity notes under Registry) are merged key by key in their front
// matter; these helpers read one side of a merge, tell which side holds a caption or a
// transcription, rank status words, order timestamps, recognise entity notes, the keys
// the next pass computes again, and generated group names, and keep the driver's
// account of what it decided. Which rule applies to which key is the driver's business.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumvale::services {

// A YAML value of a note's front matter, as read. Scalars keep their text as written;
// `plain` says whether the text may stand for null, a boolean or a number (a plain
// scalar without a `!`/`!!str` tag; other tags are looked through).
struct YamlValue {
  enum class Kind : std::uint8_t { scalar, sequence, mapping };
  Kind kind = Kind::scalar;
  std::string text;                                      // a scalar's text
  bool plain = true;                                     // for scalars
  std::vector<YamlValue> items;                          // a sequence's items
  std::vector<std::pair<YamlValue, YamlValue>> entries;  // a mapping's entries, in document order

  static YamlValue quoted(std::string text);
  static YamlValue mapping();

  // A scalar that reads as a string: quoted, or plain and neither null, a boolean nor
  // a number.
  bool is_string() const;
  // A mapping's value under a string key; none when absent or not a mapping.
  const YamlValue* find(std::string_view key) const;

  bool operator==(const YamlValue&) const = default;
};

// One line of the driver's account: the front-matter key (or a name for the body) and
// why it was settled as it was.
struct MergeNote {
  std::string key;
  std::string reason;
  bool operator==(const MergeNote&) const = default;
};

struct NoteSide {
  YamlValue front_matter;  // always a mapping; empty when the note has none
  std::string body;
};

// One side of a merge. When the text starts with exactly "---\n" and a later "\n---"
// follows, the YAML between them, when it reads as a mapping, is the front matter and
// the body is what follows the closing dashes less one leading line feed. Otherwise
// (a CR LF opening, no closing dashes, YAML that doesn't read, an empty block or any
// other value than a mapping) the front matter is empty and the body the whole text.
NoteSide split_note_mapping(std::string_view note);

// Whether a side holds the anchor `key` ("caption", "transcription"): a string value
// that is not empty after trimming, or, for "transcription" only, a non-empty
// "## Transcription" section of the body (up to the next line starting "## "), else a
// non-empty "## Audio Transcription" section.
bool group_anchor_present(std::string_view key, const YamlValue& front_matter, std::string_view body);

// done 5, not_applicable 4, pending 3, cancelled 2, failed 1; anything else (exact,
// case-sensitive) or nothing 0.
int status_rank(std::optional<std::string_view> status);

enum class TimestampOrder : std::uint8_t { later, not_later, undecided };

// Whether `a` is later than `b`: undecided when either is missing; as instants when both
// read as RFC 3339 with an offset (equal instants are not later); otherwise by byte
// order (a prefix sorts first).
TimestampOrder is_later_timestamp(std::optional<std::string_view> a, std::optional<std::string_view> b);

// "people", "places", "events" or "groups" for a path of exactly four '/'-separated
// pieces "Registry/<any>/<folder>/<name>.md"; none otherwise.
std::optional<std::string_view> entity_folder_of(std::string_view path);

// The folder back when `key` is computed from the local index for notes of that folder
// (every key of an "events" note; members, date_start, date_end, subtitle, first_seen,
// last_seen, confidence, photo_count, co_occurs_with, memory_category, source_evidence,
// best_photo_uuid of the others); none otherwise or without a folder.
std::optional<std::string_view> derived_entity_field(std::optional<std::string_view> folder,
                                                     std::string_view key);

// A string like "Ada, Bo + 12 others", optionally followed by " (colleagues)" marks and
// then " (family)" marks; false for a missing value or one that is not a string.
bool is_generated_group_name(const YamlValue* value);

// Appends a copy of `key` and `reason` to the account.
void push_merge_note(std::vector<MergeNote>& notes, std::string_view key, std::string_view reason);

}  // namespace lumvale::services
