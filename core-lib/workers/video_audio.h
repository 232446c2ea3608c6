// A video note's sound, transcribed: ffmpeg takes the video's sound track into a
// temporary 16 kHz mono WAV file, the speech engine transcribes that file, and the file
// is removed again. The per-item processing (whisper_processor.h) calls it for every
// pending video with the note already locked and marked processing.
//
// Also here: SpeechEngineCalls, the four engine operations that both transcription
// roads use, gathered so that tests can put a scripted engine in their place.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core-lib/integrations/whisper.h"
#include "core-lib/workers/asset_status_events.h"
#include "core/error.h"
#include "core/models/asset/asset_frontmatter.h"

namespace lumvale::workers {

// The engine as the transcription roads use it. speech_engine_calls binds all four to
// one engine handle; tests replace single members.
struct SpeechEngineCalls {
  std::function<bool()> is_running;            // engine_is_running
  std::function<Result<void>()> ensure_ready;  // ensure_engine_ready
  // transcribe_with_engine: audio file, language (none: detect), translate, preemption
  // flag (handed on unchanged), progress callback.
  std::function<integrations::TranscribeOutcome(
      const std::filesystem::path& audio, const std::optional<std::string>& language, bool translate,
      integrations::PreemptFlag preempt, integrations::ProgressCallback on_progress)>
      transcribe;
  std::function<void()> reset;  // reset_speech_engine
};

// The four calls on `engine` (the handle is copied: copies share one engine).
SpeechEngineCalls speech_engine_calls(const integrations::TranscriptionService& engine);

// The language handed to the engine: none for an empty setting or exactly "auto" (any
// other text, "AUTO" included, is passed on).
std::optional<std::string> engine_language(std::string_view setting);

// The engine's progress record as the status-event callbacks take it.
PartialProgress partial_progress(const integrations::TranscriptionProgress& progress);

// How long ffmpeg may take to extract a video's sound before the item is given back as
// stalled (the ffmpeg run is then stopped and its file removed).
inline constexpr std::chrono::seconds kVideoAudioExtractTimeout{120};

// The temporary WAV file for a video: "lv_video_audio_{}.wav" in `temp_folder`, filled
// with the source file's stem (its name without the last extension), or "video" when it
// has none or it is not valid UTF-8. The name depends on the stem only.
std::filesystem::path video_audio_temp_path(const std::filesystem::path& source_file,
                                            const std::filesystem::path& temp_folder);

// The inputs of one video transcription, borrowed for the call.
struct VideoTranscriptionRequest {
  std::filesystem::path note_path;                       // `file_path` of every status event
  const asset::AssetFrontmatter* frontmatter = nullptr;  // reads photo_uuid and source_file
  std::string language;                                  // "" or "auto": the engine detects it
  bool translate = false;
  integrations::PreemptFlag preempt;  // the scheduler's flag, handed to the engine unchanged
  EventSink events;
  // Where the temporary WAV goes; empty: the daemon's private temporary folder.
  std::filesystem::path temp_folder;
  std::chrono::milliseconds extract_timeout = kVideoAudioExtractTimeout;
  // The folders the video must lie in once every link is followed
  // (services::transcribable_recording_folders); empty: none may be read.
  std::vector<std::filesystem::path> recording_folders;
};

// The transcription of a video note's sound (segments dropped), or:
//  - Failed "Failed to export video audio: {}" for a note with a photo_uuid (the photo
//    library exists only on macOS; photo_uuid wins over source_file);
//  - NotApplicable "Failed to extract video audio: No audio track" when ffmpeg reads the
//    video but finds no sound stream in it (nothing to transcribe, nothing to retry);
//  - Failed "Failed to extract video audio: {}" when ffmpeg fails otherwise;
//  - Stalled "ffmpeg video-audio extraction exceeded 120s for {}" past the time-out;
//  - Failed "Video missing both photo_uuid and source_file";
//  - Failed "Refusing to transcribe {}: {}" when the video cannot be resolved or its
//    canonical path is in none of the recording folders (ffmpeg is not run);
//  - the engine's own TranscribeError unchanged.
// Events, all "asset-status-updated" status/audio_status "processing": "loading_model"
// (only when the engine was not running), "converting_audio", "transcription_started",
// then the engine's progress through report_partial_video. The temporary WAV is removed
// after the engine call and after a failed or stopped extraction.
integrations::TranscribeOutcome transcribe_video(const VideoTranscriptionRequest& request,
                                                 const SpeechEngineCalls& engine);

// The text of the photo-library export failure on a build without the photo library.
std::string photo_library_unavailable_text(std::string_view operation);

}  // namespace lumvale::workers
