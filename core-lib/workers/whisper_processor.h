// One pending recording (a voice memo) or video, carried from its note to a transcribed
// note. The GPU scheduler calls process_audio_item for the item it chose and waits for
// it; only one transcription runs at a time in the daemon.
//
// The road: read and parse the note; a note that already carries its transcript is
// returned at once ("already_on_disk"); otherwise take the note (lock, statuses
// processing, event "picked_up"), transcribe it through the voice-memo or the video
// road, judge the transcript (quality and coverage), and write the outcome into the
// note: front matter and a body with the transcript. Afterwards the source recording
// may be deleted (auto_delete_recording_after_transcription), or, for an ephemeral
// note, the recording and the note itself. Only a recording whose real path lies in
// `Media`, a configured media folder or the recordings folder is ever read (any other
// fails the note with the refusal); deletions only ever touch a regular file (not a
// link) with an audio or video extension inside `Media` or the recordings folder.
//
// The scheduler announces the returned update and refreshes the item's registry row.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "core-lib/integrations/whisper.h"
#include "core-lib/workers/asset_status_events.h"
#include "core-lib/workers/pending_audio.h"
#include "core-lib/workers/video_audio.h"

namespace lumvale::workers {

// The fixed text written to `transcription_error` when the engine made no progress for
// ten minutes.
inline constexpr std::string_view kTranscriptionTimeoutText =
    "Transcription stalled — no progress from murmel for 10 minutes";

// What the scheduler hands to one call besides the item and the engine.
struct AudioJobContext {
  EventSink events;               // "asset-status-updated" and the progress events
  std::string language = "auto";  // the configured language; a note's language_override wins
  bool translate = false;
  // Where recordings of a note whose voice_source is apple_voice_memos (or unset) lie.
  std::filesystem::path voice_memos_folder = "/tmp";
  // The folder handed to the setup-answer hand-off.
  std::filesystem::path answer_folder;
  // The scheduler's preemption flag: handed unchanged to the video road's engine call;
  // never cleared here (the scheduler clears it when a job starts).
  integrations::PreemptFlag preempt;
  // Where the video road puts its temporary WAV; empty: the system temp folder.
  std::filesystem::path temp_folder;
};

using AudioItemOutcome = std::expected<AssetStatusUpdate, integrations::TranscribeError>;

// Transcribes the item and returns its final update (detail "completed", also for
// failed outcomes; progress_percent 100; partial_text the transcript), or the short
// update of a note that already carries a transcript (detail "already_on_disk", nothing
// written, no event). Errors:
//  - Failed with the underlying text when the note cannot be read, parsed or taken;
//  - Preempted, Stalled, NoAccess after the note was given back (lock cleared, statuses
//    per outcome) and the matching event ("preempted", "stalled",
//    "needs_full_disk_access") sent;
//  - Failed "Body write failed: {}; fallback frontmatter write also failed: {}" when the
//    final note write and its front-matter-only fallback both fail.
// NotApplicable, Timeout and Failed transcriptions are written into the note and end in
// the final update, not in an error.
AudioItemOutcome process_audio_item(const PendingAudioItem& item,
                                    const integrations::TranscriptionService& engine,
                                    const AudioJobContext& context);

// The same with the engine calls given (tests script the engine this way).
AudioItemOutcome process_audio_item(const PendingAudioItem& item, const SpeechEngineCalls& engine,
                                    const AudioJobContext& context);

}  // namespace lumvale::workers
