// What the transcription worker tells the app and the command line about one item:
// the event "asset-status-updated" with an AssetStatusUpdate payload, and the progress
// callbacks that turn the speech engine's progress into events and into a partial
// transcript kept in the note while the transcription runs.
//
// Events go to an EventSink, a plain callable, so the workers run without a daemon in
// tests; the daemon hands in sink_of(state.emitter).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core-lib/workers/pending_audio.h"

namespace lumvale::daemon {
class EventEmitter;
}

namespace lumvale::workers {

// Publishes one event: its name and its JSON payload. Never waits for a reader.
using EventSink = std::function<void(std::string_view name, const nlohmann::json& payload)>;

// A sink that sends through `emitter`; a null emitter gives a sink that drops events.
EventSink sink_of(std::shared_ptr<daemon::EventEmitter> emitter);

inline constexpr std::string_view kAssetStatusUpdatedEvent = "asset-status-updated";

// The `detail` words of the worker's updates ("segment_<n>" is built by segment_detail).
namespace detail_text {
inline constexpr std::string_view picked_up = "picked_up";
inline constexpr std::string_view loading_model = "loading_model";
inline constexpr std::string_view converting_audio = "converting_audio";
inline constexpr std::string_view transcription_started = "transcription_started";
inline constexpr std::string_view preempted = "preempted";
inline constexpr std::string_view stalled = "stalled";
inline constexpr std::string_view needs_full_disk_access = "needs_full_disk_access";
inline constexpr std::string_view completed = "completed";
inline constexpr std::string_view already_on_disk = "already_on_disk";
}  // namespace detail_text

// "segment_" followed by the count in decimal.
std::string segment_detail(std::uint64_t segments);

// The payload of "asset-status-updated" from the transcription worker, and what
// process_audio_item returns. Statuses are their front-matter spellings.
struct AssetStatusUpdate {
  std::string file_path;                     // the item's note
  std::string status;                        // pending, processing, done, failed
  std::optional<std::string> audio_status;   // null in JSON when unset
  std::optional<std::string> visual_status;  // null in JSON when unset
  std::string item_type;                     // "video" or "voice_memo"
  std::optional<std::string> detail;         // null in JSON when unset
  std::optional<float> progress_percent;     // left out when unset
  std::optional<double> transcribed_secs;    // left out when unset
  std::optional<std::string> partial_text;   // left out when unset
  bool operator==(const AssetStatusUpdate&) const = default;
};

// The JSON object: the first six keys always (unset as null), the last three only when
// set. (The bus keeps members sorted by name; see asset_status_update_text for the
// record's own order.)
nlohmann::json asset_status_update_json(const AssetStatusUpdate& update);

// Compact JSON text with the keys in the record's order: file_path, status,
// audio_status, visual_status, item_type, detail, progress_percent, transcribed_secs,
// partial_text.
std::string asset_status_update_text(const AssetStatusUpdate& update);

// Publishes "asset-status-updated" with the update. A null sink drops it.
void publish_asset_status(const EventSink& sink, const AssetStatusUpdate& update);

// An update with the given statuses for a note, the other fields unset.
AssetStatusUpdate status_update(const std::filesystem::path& note, ItemKind kind, std::string_view status,
                                std::optional<std::string_view> audio_status, std::string_view detail);

// One progress record of the speech engine client, as the callbacks use it.
struct PartialProgress {
  std::uint64_t segments = 0;              // segments received so far
  float fraction = 0;                      // 0 to 1
  std::optional<double> transcribed_secs;  // seconds transcribed so far, when known
  std::string text;                        // the transcript so far
};

// The progress callback of a transcription: for segment counts 0, 1 and every multiple
// of 20 it first stores the partial transcript in the note's `transcription` field
// (front matter only, body kept); a note that cannot be read or parsed then stops the
// call silently, a failed write stops it with a warning. Otherwise (and after a stored
// write) it publishes "asset-status-updated" with status and audio_status
// "processing", visual_status null, detail "segment_<n>", progress_percent (fraction x
// 100, only when above 0), transcribed_secs (when known) and partial_text.
void report_partial(ItemKind kind, const std::filesystem::path& note, const EventSink& sink,
                    const PartialProgress& progress);
void report_partial_video(const std::filesystem::path& note, const EventSink& sink,
                          const PartialProgress& progress);
void report_partial_voice_memo(const std::filesystem::path& note, const EventSink& sink,
                               const PartialProgress& progress);

// Whether a progress record with this segment count stores the partial transcript.
bool stores_partial_transcript(std::uint64_t segments);

}  // namespace lumvale::workers
