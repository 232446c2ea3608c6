// The read side of the registry index: an item row as the `TimelineItem` the timeline,
// the daily rollup and the transcription routes hand on; items by content hash; the
// filtered, paged item query; single lookups by file path and photo UUID; the photo
// lists of the OCR step and the setup check; and the copies of a photo found through
// its cloud identifier.
//
// Also the strict column readers and row-error policies that every read query of the
// registry shares (queues, lookups, counts, aggregates), so that they all agree on
// what makes a row unreadable.
//
// Every operation on a RegistryIndex holds its connection lock from preparing its
// statement to reading its last row. Nothing here writes to the database.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core-lib/utils/sqlite.h"
#include "core/error.h"

namespace lumvale::services {

class RegistryIndex;

// --- strict column reads: a failed read is a conversion error of its row ---

// Text only: NULL, numbers and blobs fail.
Result<std::string> read_text_column(const utils::Statement& stmt, int column);
Result<std::optional<std::string>> read_optional_text_column(const utils::Statement& stmt, int column);
// INTEGER only: NULL, text and reals fail.
Result<std::int64_t> read_int64_column(const utils::Statement& stmt, int column);
Result<std::optional<std::int64_t>> read_optional_int64_column(const utils::Statement& stmt, int column);
// INTEGER or REAL.
Result<double> read_real_column(const utils::Statement& stmt, int column);
Result<std::optional<double>> read_optional_real_column(const utils::Statement& stmt, int column);
// INTEGER (non-zero is true) or NULL (absent).
Result<std::optional<bool>> read_optional_bool_column(const utils::Statement& stmt, int column);

// What a listing does with a row it cannot use.
enum class RowPolicy {
  fail,           // the first error of any kind is the call's error
  warn_and_skip,  // a conversion error leaves the row out with a warning; a step error fails
  skip,           // a conversion error leaves the row out; a step error ends the list quietly
};

// Steps `stmt` to its end and hands each row to `row`, whose error is that row's
// conversion error. Under warn_and_skip the warning is `warning` followed by the
// error's text, logged by `logger_target`.
Result<void> for_each_registry_row(utils::Statement& stmt, RowPolicy policy,
                                   const std::function<Result<void>(const utils::Statement&)>& row,
                                   std::string_view warning = {}, std::string_view logger_target = {});

// --- the item record ---

// One item as the registry hands it on (and the app receives it as JSON, keys being
// the field names in this order). Fields the registry cannot know (description, the
// review and intent fields, identity_name, the language fields) stay absent;
// is_from_current_identity and is_accessible are true until a caller that knows
// better corrects them.
struct TimelineItem {
  std::string id;
  std::string type;
  std::string date;            // local "%Y-%m-%d", or "unknown"
  std::int64_t timestamp = 0;  // milliseconds since the epoch; 0 when unknown
  std::string title;
  std::optional<std::string> description;
  std::optional<std::string> transcription;
  std::optional<std::string> file_path;
  bool processed = false;
  std::string status;
  std::optional<std::string> photo_uuid;
  std::optional<std::string> caption;
  std::optional<std::string> caption_error;
  std::optional<std::string> transcription_error;
  std::optional<std::string> media_type;
  std::optional<std::string> visual_status;
  std::optional<std::string> audio_status;
  std::optional<std::string> review_status;      // JSON: omitted when absent
  std::optional<std::string> reviewed_at;        // omitted
  std::optional<std::string> detected_origin;    // omitted
  std::optional<std::string> original_filename;  // omitted
  std::optional<std::string> intent;             // omitted
  std::optional<std::string> intent_notes;       // omitted
  std::optional<std::vector<std::string>> life_domains;  // omitted
  std::optional<bool> is_favorite;
  std::optional<bool> is_hidden;
  std::optional<std::string> identity_id;    // omitted
  std::optional<std::string> identity_name;  // omitted
  bool is_from_current_identity = true;
  bool is_accessible = true;
  std::optional<std::string> source_file;
  std::optional<std::string> voice_source;        // omitted
  std::optional<std::string> source_file_xxhash;  // omitted
  std::optional<bool> transcript_only;
  std::optional<std::string> why_captured;  // omitted
  std::optional<std::string> transcription_language;
  std::optional<std::string> language_override;
  std::optional<double> transcription_elapsed_secs;
  std::optional<std::vector<std::string>> people;
  std::optional<std::string> location_name;
  std::optional<std::string> locality;
  std::optional<std::vector<std::string>> albums;

  bool operator==(const TimelineItem&) const = default;
};

// The 22 columns, in order, that read_timeline_item_row expects, ending in
// "FROM registry_items".
inline constexpr std::string_view kTimelineItemSelect =
    "SELECT file_path, item_type, captured_at as captured_at_epoch, status, visual_status, audio_status, "
    "photo_uuid, media_type, is_favorite, is_hidden, caption, transcription, voice_source, identity_id, "
    "source_file, source_file_xxhash, life_domains, transcript_only, people, location_name, locality, albums "
    "FROM registry_items";

// One row of kTimelineItemSelect as a TimelineItem, or the row's conversion error
// (a NULL status, or a captured_at holding text, among others).
Result<TimelineItem> read_timeline_item_row(const utils::Statement& stmt);

// A list column: NULL and "" give absent; otherwise every part between ',' trimmed of
// Unicode white space, empty parts kept ("a," gives "a" and "").
std::optional<std::vector<std::string>> split_list_column(const std::optional<std::string>& value);

// The tail of a cloud identifier "head:middle:tail" (the tail may hold more ':'), when
// the head is not empty and the tail is at least 8 bytes; else none.
std::optional<std::string_view> cloud_identifier_suffix(std::string_view identifier);

// --- operations ---

// Items whose source_file_xxhash is `hash`, newest first; unreadable rows are left out
// with a warning.
Result<std::vector<TimelineItem>> find_registry_item_by_hash(RegistryIndex& index, std::string_view hash);

struct RegistryItemQuery {
  std::uint32_t page = 0;
  std::uint32_t page_size = 0;
  std::optional<std::string> item_type;
  std::optional<std::string> first_day;  // "%Y-%m-%d" in local time; unparsable: no bound
  std::optional<std::string> last_day;   // included whole
  std::optional<std::string> status;
};

// Items newest first (undated last, and left out by any day bound), never time
// entries or breadcrumbs, page by page. A day bound is the first instant whose local
// calendar date is that day (or later), so a day whose midnight is skipped or
// repeated by a clock change still has one definite start.
Result<std::vector<TimelineItem>> query_registry_items(RegistryIndex& index, const RegistryItemQuery& query);

// The capture time of the row of `file_path`; none when there is no row or it is NULL.
Result<std::optional<std::int64_t>> registry_captured_at(RegistryIndex& index, std::string_view file_path);

struct PhotoNote {
  std::string file_path;
  std::optional<std::int64_t> captured_at;
  bool operator==(const PhotoNote&) const = default;
};
// The first row SQLite finds with this photo UUID.
Result<std::optional<PhotoNote>> registry_file_for_photo_uuid(RegistryIndex& index, std::string_view photo_uuid);

struct PhotoRef {
  std::string file_path;
  std::string photo_uuid;
  bool operator==(const PhotoRef&) const = default;
};
// Photos with a UUID and no OCR text yet, newest first, at most `limit`.
Result<std::vector<PhotoRef>> photos_pending_ocr(RegistryIndex& index, std::int64_t limit);

// UUIDs of photos not hidden, newest first, at most `limit`.
Result<std::vector<std::string>> visible_photo_uuids(RegistryIndex& index, std::int64_t limit);

// For each photo UUID, the cloud identifiers of other items that are copies of it:
// captured within two seconds, the same identifier tail, another head (source).
// Nearest first, then byte order. Photos without copies have no entry. Never fails;
// the caller owns `db` and holds whatever lock guards it.
std::map<std::string, std::vector<std::string>> lookup_cloud_identifier(utils::Database& db,
                                                                       const std::vector<std::string>& photo_uuids);

}  // namespace lumvale::services
