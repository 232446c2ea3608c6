// The transcription routes of the app and the command line:
//
// - GET /transcriptions lists every voice memo of the registry index, newest first;
// - POST /transcriptions/accept keeps a transcript and gives up its recording;
// - POST /transcriptions/record stores a recording the app made and files its note;
// - POST /transcriptions/import-file takes in a recording from anywhere on this
//   computer (the `transcribe` command posts here) and queues its transcription.
//
// Handlers answer 200 with {"ok":true,...} or {"error":<outermost message>,"ok":false};
// the import answers 400 on failure. Events are raised only on success, after the
// registry and scheduler slots have been let go.
//
// Paths named in a request are outside input. The import reads the file it is given
// (that is its job) only when it is a regular file, not one of the kernel's files under
// /proc, /sys or /dev, whose content ffprobe reads as sound or video; what it writes
// goes only into the main folder's `Media` and the registry folder, under names it
// makes itself. Accept rewrites only a note that lies in the registry folder and
// deletes only a recording (a file with an audio or video extension) inside `Media` or
// the recordings folder. An upload never lets the client choose a path: its query is
// checked before anything is stored, its extension is checked, and an existing file is
// never overwritten.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core-lib/daemon/router.h"
#include "core-lib/daemon/transcription_bodies.h"
#include "core/error.h"

namespace lumvale::services {
class RegistryIndex;
}

namespace lumvale::daemon {

struct DaemonState;
class WakeSignal;

// GET /transcriptions: {"entries":[...],"ok":true}; without an open index
// {"entries":[],"message":"Registry index not ready","ok":true}; a failed query
// {"error","ok":false}. Any query string is ignored.
Reply transcriptions_list_route(RequestContext& ctx);

// POST /transcriptions/accept, body TranscriptionPathBody. Success raises
// "transcription-accepted" {"file_path"} (the body's text) then "registry-updated" {}.
Reply transcriptions_accept_route(RequestContext& ctx);

// POST /transcriptions/record?ext=&ephemeral=&clip=&captured_at=&answers=&language=,
// body the recording: raw bytes, or a multipart/form-data form whose file part holds
// them (the part's file name is never used). Raises "voice-memo-recorded"
// {"file_path"}, then, unless ephemeral, "registry-updated" {} and "timeline-updated" {}.
Reply transcriptions_record_route(RequestContext& ctx);

// POST /transcriptions/import-file, body ImportFileBody: the import's status and JSON.
Reply transcriptions_import_file_route(RequestContext& ctx);

// The upload's body limit (512 MiB).
inline constexpr std::uint64_t kRecordingBodyLimit = 536'870'912;

// --- the work behind the routes, callable without HTTP ---

// Every voice memo row of the index, newest capture first (undated last). A row whose
// values have the wrong storage class fails the whole list.
Result<std::vector<TranscriptionEntry>> list_transcriptions(services::RegistryIndex& index);

// Marks the note accepted; when it names a `source_file`, deletes that recording (a
// missing one is only logged) and marks the note transcript-only. Re-indexes the note
// when `index` is given. The error's outermost message is the one the route reports.
Result<void> accept_transcription(const std::filesystem::path& note, services::RegistryIndex* index);

// How an import ended: the status and the JSON reply of the route.
struct ImportOutcome {
  int status = 200;
  std::string body;
};
ImportOutcome import_audio_file(DaemonState& state, std::string_view source_path,
                                const std::optional<std::string>& language);

// The library item a recording already is: for a file inside `media_folder`, the first
// note filed from it (or the file itself); otherwise the newest item with the same
// content hash. None when the recording is not in the library.
std::optional<std::string> find_existing_library_item(const std::filesystem::path& canonical_file,
                                                      const std::filesystem::path& media_folder,
                                                      std::string_view content_hash,
                                                      services::RegistryIndex* index);

// Whether an upload's extension is safe to build a file name from: not empty after its
// leading dots, and no "/", "\", ":" or "..".
bool is_safe_recording_extension(std::string_view ext);

}  // namespace lumvale::daemon
