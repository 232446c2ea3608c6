// One item note as a row of the registry index, in memory. Every photo, video and
// voice-memo note becomes one `registry_items` row; this module computes that row
// (and the texts of its full-text row) from the note alone, without the database,
// so that the full rebuild can parse its notes on many threads and the single-row
// writer and the rebuild's bulk insert agree on every value.
//
// Field names of RegistryItem are the column names of `registry_items`; state texts
// are the registry names of asset_status.h ("notapplicable", "AppRecorded"), which
// are static texts, so a record holds them as views and costs no allocation for them.
// Absent front-matter fields stay unset and are written as NULL.
//
// Nothing here keeps state: any thread may call any function at any time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/models/asset/asset_frontmatter.h"

namespace lumvale::services {

struct RegistryItem {
  std::string file_path;   // the note's path as text, invalid UTF-8 replaced by U+FFFD
  std::string_view item_type;  // "photo", "video" or "voice_memo" (static text)
  std::optional<std::int64_t> captured_at;  // epoch seconds; unset without a readable capture time
  std::string_view status;                  // "pending", "processing", "done", "failed"
  std::optional<std::string_view> visual_status;  // ... or "notapplicable"
  std::optional<std::string_view> audio_status;   // ... or "notapplicable", "cancelled"
  std::optional<std::string> photo_uuid;          // front matter's, else derived_photo_uuid (registry_schema.h)
  std::optional<std::string> cloud_identifier;
  std::optional<std::string> media_type;
  std::optional<bool> is_favorite;
  std::optional<bool> is_hidden;
  std::optional<std::string> caption;
  std::optional<std::string> caption_model;
  std::optional<std::int64_t> caption_retry_after;  // epoch seconds
  std::optional<std::string> transcription;         // front matter's, else the body's section
  std::optional<std::string_view> voice_source;     // "AppRecorded", ... (not lower-cased)
  std::optional<std::string> source_file;
  std::optional<std::string> source_file_xxhash;
  std::optional<bool> transcript_only;  // only the rebuild writes it; the single-row writer leaves it NULL
  std::optional<std::string> transcription_error;
  std::optional<bool> transcription_accepted;
  std::optional<double> duration_secs;
  std::optional<std::string> identity_id;  // `identity`, else `account_id`
  std::optional<std::string> source_type;  // `registry_source`
  std::optional<std::string> source_name;  // `registry_provider`
  std::int64_t file_mtime = 0;             // whole epoch seconds; 0 when unknown or before 1970
  std::optional<std::string> life_domains;  // joined with ","
  std::optional<std::string> people;        // joined with ","
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::optional<std::string> locality;
  std::optional<std::string> country;
  std::optional<std::string> location_name;
  std::optional<std::string> albums;  // joined with ","
  std::optional<std::string_view> triage_status;  // "pending", "done", "failed"
  std::optional<bool> triage_is_task;
  std::optional<std::string> triage_urgency;
  std::optional<bool> triage_needs_claude;
  std::optional<std::string> triage_extracted_task;
  std::optional<bool> triage_reminder_created;
  std::optional<std::string> ocr_text;
  std::optional<std::string> device_make;
  std::optional<std::string> device_model;
  std::optional<std::string> title;
  std::optional<std::string> source_clip;
  std::optional<bool> no_location;
  std::optional<std::int64_t> utc_offset;
  std::optional<std::string> live_video;
  std::optional<std::string> origin;
  std::optional<std::string> origin_app;
  std::optional<bool> received;

  bool operator==(const RegistryItem&) const = default;
};

// The `live_photo` column, which the record does not hold: 1 when the note names a
// live video (whatever its text), else NULL.
inline std::optional<std::int64_t> live_photo(const RegistryItem& item) {
  return item.live_video ? std::optional<std::int64_t>(1) : std::nullopt;
}

// The texts of the item's `registry_fts` row; an absent text is empty.
struct RegistryFtsTexts {
  std::string_view caption;
  std::string_view transcription;
  std::string_view ocr_text;
};

// The full-text row of an item, or none when caption, transcription and ocr_text are
// all absent or empty (then the item has no full-text row at all). The views point
// into `item`.
std::optional<RegistryFtsTexts> registry_fts_texts(const RegistryItem& item);

// The item type of a note from its path and front matter `media_type`. Components are
// the parts between '/' or '\' and compare exactly: a component "voice" gives
// "voice_memo"; else a component "media" gives "video" for media type "video",
// "voice_memo" for "audio" and "photo" otherwise; else "video" for "video" and "photo"
// otherwise. The result is static text.
std::string_view item_type_for_path(std::string_view path_text, const std::optional<std::string>& media_type);

// The row of a note already read with utils::read_asset_note. Moves the texts out of
// `fm`, so building a row copies no front-matter text.
RegistryItem registry_item_from_note(std::string_view path_text, asset::AssetFrontmatter&& fm,
                                     std::int64_t file_mtime);

// Reads the note file (utils::read_note_text: a regular file within the note size
// limit, which must be valid UTF-8), its front matter through utils::read_asset_note
// and its modification time, and builds its row. No database. Never throws. Errors:
// the file cannot be read or is no note file, is not UTF-8, or its front matter does
// not read.
Result<RegistryItem> registry_item_from_file(const std::filesystem::path& note);

// The counters one full rebuild shares among all its parallel parse calls.
struct RebuildParseCounters {
  std::atomic<std::uint64_t> processed{0};
  std::atomic<std::uint64_t> errors{0};
  std::uint64_t total = 0;
  // The rebuild's progress sink: a percentage (0 to 100) and a message; called from
  // the parsing threads, so it must be safe to call from several at once. May be empty.
  std::function<void(std::uint32_t, std::string_view)> progress;
  // Notes that exist but could not be read just now (permission denied, an I/O
  // error): unlike a note that does not parse, their rows must survive the rebuild.
  std::mutex unreadable_mutex;
  std::vector<std::filesystem::path> unreadable;
};

// The rebuild's step for one note: the row, or none when the note does not parse.
// Every 5000th note processed (parsed or not) reports (n * 30) / max(total, 1) + 5
// percent with "Parsing files... (n/total)"; only the first 20 failures of a rebuild
// are logged ("Failed to parse <path>: <error>").
std::optional<RegistryItem> parse_file_for_rebuild(RebuildParseCounters& counters,
                                                   const std::filesystem::path& note);

// Whether `path` belongs to the identity whose folder, relative to the registry folder,
// is `identity_folder`: true when the path made relative to `registry_folder` (whole
// components) begins byte for byte with that text, or when the path does not lie
// below the registry folder at all.
bool path_in_identity_folder(const std::filesystem::path& path, const std::filesystem::path& registry_folder,
                             std::string_view identity_folder);

// path_in_identity_folder with the current identity's folder (utils::current_identity_folder,
// which loads the configuration); true for every path when there is none.
bool path_in_current_identity_folder(const std::filesystem::path& path, const std::filesystem::path& registry_folder);

}  // namespace lumvale::services
