// The pending-audio scan: the voice memo and video notes whose sound still waits for a
// transcript, most urgent first. The registry index is asked first and every candidate
// is checked against its note on disk (pending_checks.h); when the index is not open or
// its query fails, the current identity's voice, media and photo folders are walked
// instead. The scan writes nothing and never fails: what goes wrong inside is logged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace lumvale::services {
class RegistryIndex;
}

namespace lumvale::workers {

// What kind of item a note describes, as far as transcription is concerned.
enum class ItemKind { voice_memo, video };

// "voice_memo" or "video": the `item_type` of status events and of registry rows.
std::string_view item_type_text(ItemKind kind);

// One note waiting for its transcript.
struct PendingAudioItem {
  std::optional<std::int64_t> captured_at;  // Unix seconds; filled from the registry row
  std::filesystem::path path;               // the markdown note, not the recording
  ItemKind kind = ItemKind::voice_memo;
  bool app_recorded = false;  // voice_source is app_recorded (voice memos only)
  bool operator==(const PendingAudioItem&) const = default;
};

// The pending items of `registry_folder`. `index` is the open registry index, or null
// while it is not open (then the folders are walked). With `app_recorded_only` only
// app-recorded voice memos are returned. Index order: the query's (app-recorded voice
// memos, then "/media/" items, then other voice memos, then the rest; newest first).
// Folder-walk order: scan_priority ascending, then capture-time text descending,
// discovery order among equals.
std::vector<PendingAudioItem> scan_pending_audio(const std::filesystem::path& registry_folder,
                                                 const std::shared_ptr<services::RegistryIndex>& index,
                                                 bool app_recorded_only);

// The current identity's photo folders: <registry>/<identity folder>/photos and
// <registry>/<first component>/local/<device name>/photos, those that exist, in that
// order (the second left out when it is the first). Empty, with a warning, when no
// identity is active.
std::vector<std::filesystem::path> identity_photo_dirs(const std::filesystem::path& registry_folder);

}  // namespace lumvale::workers
