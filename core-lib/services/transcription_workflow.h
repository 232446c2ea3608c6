// The vault side of recordings and the person's decisions about them: filing a new
// recording as a pending voice memo note (and, for a memo recorded in the app, storing
// its sound first), rewriting a transcript note's front matter, and turning a
// transcribed recording into a transcript-only item by deleting its sound.
//
// Nothing here talks to the speech engine or raises events; the callers announce.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/models/asset/asset_frontmatter.h"
#include "core/models/config/app_config.h"

namespace lumvale::services {

class RegistryIndex;

// The bodies of a new pending voice memo note (the plain one is 59 bytes).
inline constexpr std::string_view kPendingVoiceMemoBody =
    "# Voice Memo\n\n## Transcription\n\n_Pending transcription..._\n";
// With the original file name of an imported recording.
std::string imported_voice_memo_body(std::string_view original_filename);

// What a new pending voice memo note is made from.
struct PendingVoiceAsset {
  std::optional<std::string> source_hash;        // source_file_xxhash
  std::filesystem::path sound_file;              // source_file
  std::string note_name;                         // the note's file stem
  std::optional<std::string> language;           // language_override unless empty or "auto"
  std::optional<std::string> original_filename;  // imported recordings
  std::shared_ptr<RegistryIndex> index;          // null: not indexed
  std::optional<std::string> source_clip;
  asset::UtcTime captured_at{};
  asset::UtcTime created_at{};
  bool ephemeral = false;
  asset::VoiceSource voice_source = asset::VoiceSource::app_recorded;
};

// The front matter of a new pending note: status and audio_status pending,
// visual_status not_applicable, the times as RFC 3339 UTC with "+00:00", the identity
// and registry source/provider of `identity_folder` and `active_identity_id`.
asset::AssetFrontmatter pending_voice_frontmatter(const PendingVoiceAsset& asset,
                                                  const std::optional<std::string>& identity_folder,
                                                  const std::optional<std::string>& active_identity_id);

// Writes a pending voice memo note at <registry>/[<identity folder>/]voice/YYYY/MM/DD/
// <note name>.md (by the capture time's UTC date) and indexes it when an index is
// given (a failed insert is only logged). Returns the note path. Errors: "Failed to
// load config", "Failed to create parent dir for {}", "Failed to create markdown
// content", or the atomic write's.
Result<std::filesystem::path> create_pending_voice_asset(const PendingVoiceAsset& asset);

// A memo recorded in the app.
// A stretch of an open file.
struct FileSlice {
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct AppRecordedMemo {
  std::string_view bytes;                    // the recording, unless `file` is set
  // The recording as a stretch of an open file (an upload received to disk): copied
  // by the kernel, so a large recording never passes through the daemon's memory.
  std::optional<FileSlice> file;
  std::string_view extension;                // as the app gave it (".M4A", "wav", ...)
  std::optional<asset::UtcTime> started_at;  // the capture time when given
  asset::UtcTime created_at{};               // the caller's now
  std::optional<std::string> language;
  std::optional<std::string> source_clip;
  std::shared_ptr<RegistryIndex> index;
  bool ephemeral = false;
  std::atomic<bool>* pending_flag = nullptr;  // set to true after the note is written
  std::function<void()> wake;                 // fired after the flag
  // Sends a transcription request (configured speech model, note path); optional.
  std::function<void(const std::string& model, const std::filesystem::path& note)> send_request;
};

// Stores the recording in "<lumvale_path>/Media" as memo-<YYYYMMDD-HHMMSS>.<ext>, never
// over an existing file: when that name is taken, memo-<stamp>-2.<ext>, -3, ... (the
// file is created exclusively, so two saves racing in the same second get two files).
// Then files its pending note (same stem, voice source app_recorded), sets the flag,
// fires the wake-up and sends the request. Returns the note path. Errors: "Failed to
// load config", "Failed to create Media folder {}", "Failed to save audio file {}", or
// create_pending_voice_asset's.
Result<std::filesystem::path> save_app_recorded_voice_memo(const AppRecordedMemo& memo);

// The sound file's extension: leading dots removed, ASCII lower case; "m4a" when it
// then holds anything but ASCII letters, digits and '.' (or is empty).
std::string memo_sound_extension(std::string_view extension);
// "%Y%m%d-%H%M%S" of the time in UTC.
std::string memo_time_stamp(asset::UtcTime time);

// Creates `folder/<stem>.<ext>` exclusively (never following or replacing an existing
// entry) and writes `bytes`; when the name is taken tries <stem>-2, <stem>-3, ...
// Returns the file written. A failed write removes the partial file.
Result<std::filesystem::path> write_new_file_with_free_name(const std::filesystem::path& folder,
                                                            std::string_view stem, std::string_view extension,
                                                            std::string_view bytes);

// Replaces the front matter of `note_text` with `fm`, keeps the body, and writes the
// note atomically. "Failed to update frontmatter for {}" when the text has no
// front-matter block or the record cannot be rendered; nothing is written then.
Result<void> update_transcript_frontmatter(const std::filesystem::path& note, std::string_view note_text,
                                           const asset::AssetFrontmatter& fm);

// The folders whose recordings delete_source_audio may delete: the vault's Media folder
// ("<lumvale_path>/Media") and the Voice Memos recordings folder under the home folder
// (services::deletable_recording_folders).
std::vector<std::filesystem::path> source_audio_roots(const config::AppConfig& config);

// Deletes the recording behind a note and marks the note transcript_only. The note's
// source_file comes from a file others (agents, sync) may write, so the recording is
// deleted only when its real path is a regular file (not a link) with an audio or
// video extension (never a note) inside one of `roots`; anything else is refused
// ("Refusing to delete source audio {}: ...") and
// the note is left as it was. A recording already gone is only a warning. Errors:
// "Markdown file not found: {}", "Failed to read {}", "Failed to parse frontmatter for
// {}", "Source audio already deleted", the path resolution's, "Failed to delete source
// audio {}", update_transcript_frontmatter's. With an index the note is re-indexed.
Result<void> delete_source_audio(const std::filesystem::path& note,
                                 const std::shared_ptr<RegistryIndex>& index,
                                 const std::vector<std::filesystem::path>& roots);
// The same with source_audio_roots of the loaded configuration ("Failed to load
// config" when it cannot be loaded).
Result<void> delete_source_audio(const std::filesystem::path& note,
                                 const std::shared_ptr<RegistryIndex>& index);

// The check alone: the real path of `file` when it is a regular file, not a link,
// with an audio or video extension, inside one of `roots` (each resolved too); else
// the refusal.
Result<std::filesystem::path> deletable_source_audio(const std::filesystem::path& file,
                                                     const std::vector<std::filesystem::path>& roots);

// deletable_source_audio, then the removal itself through the checked file's opened
// folder, so a link put in its place after the check is not followed. Returns the
// real path removed. For routes that delete a recording on the person's request.
Result<std::filesystem::path> delete_recording_within(const std::filesystem::path& file,
                                                      const std::vector<std::filesystem::path>& roots);

}  // namespace lumvale::services
