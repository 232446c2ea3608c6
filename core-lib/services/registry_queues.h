// The registry index is the workers' queue: an item waits for transcription while its
// audio_status is 'pending', for a caption while its visual_status is 'pending', and
// for triage while triage_status is NULL after its audio or picture work is done.
// This module finds that work in the order the workers take it, lists failed items
// for the retry service, answers a few lookups and counts over the same rows, and puts
// items left in 'processing' by a stopped daemon back to 'pending'.
//
// Each call holds the index's connection lock from preparing its statement to reading
// its last row. In the list queries a row that cannot be read is skipped, and a
// database error while stepping ends the list with the rows read so far; an error
// while preparing or binding is the call's error.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"

namespace lumvale::services {

class RegistryIndex;

struct PendingItem {
  std::string file_path;
  std::string item_type;
  std::optional<std::int64_t> captured_at;
  bool operator==(const PendingItem&) const = default;
};

struct FailedItem {
  std::string file_path;
  std::string item_type;
  bool operator==(const FailedItem&) const = default;
};

struct VoiceMemoItem {
  std::string file_path;
  // Whole seconds (a real column is cut toward zero); none when NULL or outside the
  // years -32767 to 32767.
  std::optional<std::chrono::sys_seconds> captured_at;
  std::optional<std::string> transcription;
  std::string audio_status;  // "pending" when the column is NULL
  std::optional<std::string> status;
  std::optional<std::string> voice_source;
  std::optional<std::string> source_file;
  std::optional<bool> transcript_only;
  std::optional<std::string> transcription_error;
  std::optional<bool> transcription_accepted;
  std::optional<double> duration_secs;
  std::optional<std::string> title;
  bool operator==(const VoiceMemoItem&) const = default;
};

struct UnfinishedMedia {
  std::string file_path;
  std::optional<std::int64_t> captured_at;
  bool operator==(const UnfinishedMedia&) const = default;
};

struct MediaInRange {
  std::int64_t total = 0;                 // photo and video rows read in the range
  std::vector<UnfinishedMedia> unfinished;  // those with visual_status 'pending' or 'processing'
};

// Place in each queue, counted from 1, by file path.
struct QueuePositions {
  std::unordered_map<std::string, std::int64_t> transcription;
  std::unordered_map<std::string, std::int64_t> caption;
};

enum class AudioQueueScope { all, app_recorded_only };

// Voice memos and videos waiting for transcription. Order: app-recorded voice memos,
// then items under a "/media/" folder, then other voice memos, then the rest; within
// a rank newest capture first (undated as 0), then most recently indexed first.
Result<std::vector<PendingItem>> pending_audio_items(RegistryIndex& index, AudioQueueScope scope);

// Photos and videos waiting for a caption whose retry time (if any) has passed:
// "/media/" items first, then newest capture first, undated last.
Result<std::vector<PendingItem>> pending_visual_items(RegistryIndex& index);

// File paths of items whose audio or picture work is done and that have no triage
// status yet, newest first.
Result<std::vector<std::string>> pending_triage_items(RegistryIndex& index);

// Positions in the full transcription queue and in the caption queue.
Result<QueuePositions> registry_queue_positions(RegistryIndex& index);

// Failed items, newest first.
Result<std::vector<FailedItem>> failed_audio_items(RegistryIndex& index);
Result<std::vector<FailedItem>> failed_visual_items(RegistryIndex& index);

// The failed paths ("audio" or "visual"; any other kind gives an empty list without a
// query) that lie in the current identity's folder; every path when there is no
// current identity.
Result<std::vector<std::string>> failed_item_paths(RegistryIndex& index, std::string_view kind);

// Every voice memo, newest first.
Result<std::vector<VoiceMemoItem>> list_voice_memo_items(RegistryIndex& index);

// Up to five notes made from `source_file`. Any row error is the call's error.
Result<std::vector<std::string>> registry_files_for_source(RegistryIndex& index, std::string_view source_file);

// Photos and videos captured in [from, to), in no particular order.
Result<MediaInRange> registry_media_between(RegistryIndex& index, std::int64_t from, std::int64_t to);

// Photos with a UUID that are not hidden.
Result<std::int64_t> count_visible_photo_items(RegistryIndex& index);
Result<std::int64_t> count_time_entry_items(RegistryIndex& index);

// Puts audio_status, visual_status and status 'processing' back to 'pending' (three
// separate updates, no transaction), logs the counts and checkpoints the log when any
// row changed. Returns the number of rows changed. The first failing update is the
// call's error; the updates before it stay.
Result<std::int64_t> reset_stale_processing_items(RegistryIndex& index);

}  // namespace lumvale::services
