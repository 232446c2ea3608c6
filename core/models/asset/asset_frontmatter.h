// AssetFrontmatter: the record in the YAML front-matter block at the top of every
// asset note (one photo, video or recording): its processing states, capture facts,
// caption and transcript, place, people, device and triage results. YAML is its only
// stored form.
//
// Writing: one block mapping, keys in declaration order, `status` always, every other
// field only when set (never `null`); texts in the form that reads back as exactly
// them (core/yaml/emitter.h), yes/no as `true`/`false`, floats always with a fraction
// or exponent (`12.0`), times in UTC with `Z`, lists as block sequences (`[]` when
// empty).
//
// Reading is lenient about keys and strict about values: keys in any order, unknown
// keys skipped (and so lost on the next write), a repeated key refused ("duplicate
// field `x`"), `status` required ("missing field `status`"); an unquoted null (`~`,
// `null`, `Null`, `NULL`, nothing) leaves a field unset; texts take any scalar;
// yes/no only `true`/`True`/`TRUE`/`false`/`False`/`FALSE`; floats any number;
// whole numbers only within their type's range; times need a UTC offset and are
// kept in UTC; vocabularies only their exact spellings. Any refusal fails the whole
// record. Errors end with " at line L column C" of the offending key or value.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/models/asset/asset_status.h"

namespace lumvale::asset {

// An instant in UTC, to the nanosecond.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// One life item a review memo refers to; all five texts are required.
struct VisibleLifeAssetItem {
  std::string ref_label;   // the label the memo uses for it
  std::string file_path;   // its note
  std::string asset_type;  // its kind
  std::string date;        // its date, as text
  std::string title;
  bool operator==(const VisibleLifeAssetItem&) const = default;
};

struct AssetFrontmatter {
  AssetStatus status = AssetStatus::pending;
  std::optional<VisualStatus> visual_status;  // not_applicable: nothing to caption
  std::optional<AudioStatus> audio_status;
  std::optional<std::string> source_file;
  std::optional<std::string> source_file_xxhash;  // XXH3-64, 16 lower-case hex digits
  std::optional<std::string> photo_uuid;
  std::optional<std::string> local_identifier;
  std::optional<std::string> cloud_identifier;
  std::optional<std::string> media_type;
  std::optional<UtcTime> transcribed_at;
  std::optional<UtcTime> captioned_at;
  std::optional<double> duration_secs;
  std::optional<std::string> caption;        // in English
  std::optional<std::string> transcription;  // in the language spoken
  std::optional<std::string> caption_model;
  std::optional<std::string> transcription_language;
  std::optional<bool> transcription_translated;
  std::optional<std::string> language_override;
  std::optional<std::string> caption_error;
  std::optional<UtcTime> caption_retry_after;
  std::optional<std::uint32_t> caption_fetch_attempts;
  std::optional<std::string> caption_source;  // "preview" when made from a preview image
  std::optional<std::string> transcription_error;
  std::optional<bool> transcription_partial;
  std::optional<double> transcription_coverage_secs;
  std::optional<std::string> error;
  std::optional<std::string> lock;  // "host:pid:unix_seconds" of the worker holding the note
  std::optional<std::string> md_created_at;
  std::optional<std::string> captured_at;
  std::optional<ReviewStatus> review_status;
  std::optional<UtcTime> reviewed_at;
  std::optional<std::int32_t> source_type;
  std::optional<DetectedOrigin> detected_origin;
  std::optional<std::string> original_filename;
  std::optional<AssetIntent> intent;
  std::optional<std::string> intent_notes;
  std::optional<std::vector<std::string>> life_domains;
  std::optional<std::string> photo_modification_date;
  std::optional<VoiceSource> voice_source;
  std::optional<std::string> title;
  std::optional<std::string> source_clip;
  std::optional<bool> is_review_memo;
  std::optional<std::vector<VisibleLifeAssetItem>> visible_life_assets;
  std::optional<std::string> identity;
  std::optional<std::string> registry_source;    // "local" or "cloud"
  std::optional<std::string> registry_provider;  // "icloud" for cloud recordings
  std::optional<std::string> account_id;
  std::optional<bool> is_favorite;
  std::optional<bool> is_hidden;
  std::optional<bool> transcription_accepted;
  std::optional<bool> transcript_only;  // the audio is gone; cannot be transcribed again
  std::optional<bool> ephemeral;        // note and audio are deleted after transcription
  std::optional<std::string> original_captured_at;
  std::optional<DateSource> date_source;
  std::optional<UtcTime> last_synced_at;
  std::optional<SyncStatus> sync_status;
  std::optional<std::string> why_captured;
  std::optional<std::vector<std::string>> people;
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::optional<std::string> locality;
  std::optional<std::string> country;
  std::optional<std::string> location_name;
  std::optional<bool> no_location;
  std::optional<std::int64_t> utc_offset;  // seconds east of UTC where it was taken
  std::optional<std::string> live_video;
  std::optional<std::string> origin;
  std::optional<std::string> origin_app;
  std::optional<bool> received;
  std::optional<std::vector<std::string>> albums;
  std::optional<TriageStatus> triage_status;
  std::optional<bool> triage_is_task;
  std::optional<std::string> triage_urgency;  // "now", "soon" or "someday"
  std::optional<bool> triage_needs_claude;
  std::optional<std::string> triage_extracted_task;
  std::optional<std::vector<std::string>> triage_life_domains;
  std::optional<UtcTime> triaged_at;
  std::optional<bool> triage_reminder_created;
  std::optional<std::string> memo_kind;
  std::optional<std::string> memo_kind_by;
  std::optional<std::string> memo_about;
  std::optional<std::string> ocr_text;
  std::optional<std::string> device_make;
  std::optional<std::string> device_model;
  std::optional<double> transcription_elapsed_secs;

  bool operator==(const AssetFrontmatter&) const = default;
};

// Reads the YAML text of a front-matter block (without its `---` fences). An empty
// block reads as an empty mapping, and so fails for want of `status`.
Result<AssetFrontmatter> asset_frontmatter_from_yaml(std::string_view yaml_block);

// The YAML text of the block, without fences, ending in a line break. Fails only for a
// text that is not valid UTF-8 (naming its field).
Result<std::string> asset_frontmatter_to_yaml(const AssetFrontmatter& fm);

// After the transcription or captioning worker's part: `status` becomes done when
// both media states are finished (status_after_worker), else stays as it is.
void settle_status_after_worker(AssetFrontmatter& fm);

}  // namespace lumvale::asset
