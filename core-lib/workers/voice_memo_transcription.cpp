#include "core-lib/workers/voice_memo_transcription.h"

#include <sys/stat.h>

#include "core-lib/services/config_service.h"
#include "core-lib/services/media_paths.h"
#include "core-lib/utils/paths.h"
#include "core-lib/workers/transcription_helpers.h"
#include "core/log.h"
#include "core/text/unicode.h"

namespace lumvale::workers {

namespace fs = std::filesystem;
using integrations::TranscribeError;

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::workers::voice_memo_transcription");
  return l;
}

void announce(const EventSink& events, const fs::path& note, std::string_view detail) {
  publish_asset_status(events, status_update(note, ItemKind::voice_memo, "processing", "processing", detail));
}

}  // namespace

std::string voice_memo_no_access_text(std::string_view name) {
  return fmt::format(
      "macOS does not let {0} open this recording: Voice Memos keeps its recordings in a folder only apps "
      "with "
      "Full Disk Access may read. To have {0} transcribe it, turn {0} on in System Settings → Privacy & "
      "Security → "
      "Full Disk Access, then quit and reopen {0}. An app on this Mac that already has that access (Lumvale, "
      "Scribbet) transcribes it without this.",
      name);
}

fs::path voice_memo_recording_path(const asset::AssetFrontmatter& frontmatter,
                                   const fs::path& voice_memos_folder) {
  fs::path source = frontmatter.source_file.value_or(std::string());
  if (!frontmatter.voice_source || *frontmatter.voice_source == asset::VoiceSource::apple_voice_memos)
    return voice_memos_folder / source;
  return source;
}

VoiceMemoOutcome transcribe_voice_memo(const VoiceMemoTranscriptionRequest& request,
                                       const SpeechEngineCalls& engine) {
  LV_ASSERT(request.frontmatter != nullptr, "a voice memo transcription needs the note's front matter");
  const asset::AssetFrontmatter& note = *request.frontmatter;
  if (!note.source_file)
    return std::unexpected(TranscribeError::failed(std::string(kVoiceMemoMissingSource)));

  const fs::path named = voice_memo_recording_path(note, request.voice_memos_folder);
  struct stat st {};
  if (::stat(named.c_str(), &st) != 0)
    return std::unexpected(TranscribeError::failed(std::string(kVoiceMemoUnreadable)));
  // The note names its recording in plain text that others may write: only a file
  // whose real path lies in a recordings folder is ever handed to the engine, and it
  // is handed over by that path, so no link is followed afterwards.
  auto within = services::resolve_within(named, request.recording_folders);
  if (!within)
    return std::unexpected(TranscribeError::failed(
        fmt::format("Refusing to transcribe {}: {}", text::path_text(named), within.error().display())));
  const fs::path recording = *within;
  if (is_open_denied(recording))
    return std::unexpected(TranscribeError::no_access(voice_memo_no_access_text(utils::app_display_name())));

  LV_INFO(logger(), "Transcribing voice memo: {}", text::path_text(recording));
  const fs::path note_path = request.note_path;

  // Other builds decide here whether to try the system speech helper first, from
  // `use_apple_speech_beta`. This build has no helper: the configuration is loaded as
  // they do, and its answer changes nothing.
  if (auto config = services::load_app_config(); !config) {
    LV_DEBUG(logger(), "Could not load the configuration before transcribing {}: {}",
             text::path_text(note_path), config.error().display());
  }

  if (!engine.is_running()) {
    announce(request.events, note_path, detail_text::loading_model);
    // The engine call below meets the same problem and reports it.
    if (auto ready = engine.ensure_ready(); !ready)
      LV_WARN(logger(), "Loading the speech model before transcribing failed: {}", ready.error().display());
  }
  // The engine reads the recording as it is; the two steps are announced together so
  // the app shows the same stages for every item.
  announce(request.events, note_path, detail_text::converting_audio);
  announce(request.events, note_path, detail_text::transcription_started);

  const EventSink& events = request.events;
  // No preemption flag: a voice memo, once started, runs to its end.
  integrations::TranscribeOutcome outcome =
      engine.transcribe(recording, engine_language(request.language), request.translate, nullptr,
                        [&note_path, &events](const integrations::TranscriptionProgress& progress) {
                          report_partial_voice_memo(note_path, events, partial_progress(progress));
                        });
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  outcome->segments.clear();
  return VoiceMemoTranscription{std::move(*outcome), recording};
}

}  // namespace lumvale::workers
