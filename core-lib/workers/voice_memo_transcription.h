// A voice memo note's recording, transcribed: find the recording its front matter
// names, make sure the daemon may read it, make sure the speech engine is up, and run
// the engine on the file as it is (no conversion). The per-item processing
// (whisper_processor.h) calls it with the note already locked and marked processing.
//
// Other builds can hand voice memos to a system speech helper first; this build has
// none and never starts one, whatever `use_apple_speech_beta` says: every voice memo
// goes to the speech engine.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core-lib/integrations/whisper.h"
#include "core-lib/workers/asset_status_events.h"
#include "core-lib/workers/video_audio.h"
#include "core/models/asset/asset_frontmatter.h"

namespace lumvale::workers {

// "Voice memo missing source_file"
inline constexpr std::string_view kVoiceMemoMissingSource = "Voice memo missing source_file";
// The text of a recording whose metadata cannot be read (missing or unreachable).
inline constexpr std::string_view kVoiceMemoUnreadable =
    "Full Disk Access required: the daemon cannot read voice memo files. Grant Full Disk Access in System "
    "Settings → Privacy & Security.";

// The text of a recording that exists but may not be opened, for the edition's display
// name.
std::string voice_memo_no_access_text(std::string_view display_name);

// The recording a voice memo note names: `source_file` as given for app_recorded,
// media_folder, cli_imported and documents_folder; joined under `voice_memos_folder`
// for apple_voice_memos or no voice_source.
std::filesystem::path voice_memo_recording_path(const asset::AssetFrontmatter& frontmatter,
                                                const std::filesystem::path& voice_memos_folder);

// The inputs of one voice-memo transcription, borrowed for the call.
struct VoiceMemoTranscriptionRequest {
  std::filesystem::path note_path;                       // `file_path` of every status event
  const asset::AssetFrontmatter* frontmatter = nullptr;  // reads source_file and voice_source
  std::filesystem::path voice_memos_folder = "/tmp";     // where apple_voice_memos recordings lie
  std::string language;                                  // "" or "auto": the engine detects it
  bool translate = false;
  EventSink events;
  // The folders the recording must lie in once every link is followed
  // (services::transcribable_recording_folders); empty: none may be read.
  std::vector<std::filesystem::path> recording_folders;
};

// The transcription (segments dropped) and the recording it read (its canonical path).
struct VoiceMemoTranscription {
  integrations::TranscriptionResult result;
  std::filesystem::path recording;
};

using VoiceMemoOutcome = std::expected<VoiceMemoTranscription, integrations::TranscribeError>;

// Transcribes the voice memo, or fails with:
//  - Failed kVoiceMemoMissingSource (no event sent);
//  - Failed kVoiceMemoUnreadable when the recording's metadata cannot be read (no event);
//  - Failed "Refusing to transcribe {}: it lies outside {}" when its canonical path is
//    in none of the recording folders (no event; nothing reaches the engine);
//  - NoAccess voice_memo_no_access_text when opening it is refused for lack of permission;
//  - the engine's TranscribeError unchanged.
// Events, all "asset-status-updated" status/audio_status "processing": "loading_model"
// (only when the engine was not running), "converting_audio", "transcription_started",
// then the engine's progress through report_partial_voice_memo. No preemption flag is
// handed to the engine: a voice memo runs to its end. The recording is never deleted.
VoiceMemoOutcome transcribe_voice_memo(const VoiceMemoTranscriptionRequest& request,
                                       const SpeechEngineCalls& engine);

}  // namespace lumvale::workers
