#include "core-lib/workers/video_audio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>

#include "core-lib/integrations/ffmpeg.h"
#include "core-lib/services/media_paths.h"
#include "core-lib/utils/paths.h"
#include "core/log.h"
#include "core/text/unicode.h"

namespace lumvale::workers {

namespace fs = std::filesystem;
using integrations::TranscribeError;
using integrations::TranscribeOutcome;

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::workers::video_audio");
  return l;
}

void announce(const EventSink& events, const fs::path& note, std::string_view detail) {
  publish_asset_status(events, status_update(note, ItemKind::video, "processing", "processing", detail));
}

// Makes `path` a fresh empty file of ours before ffmpeg writes into it. The temp folder
// is shared with other users and the name is predictable, so a leftover of a stopped run
// is removed and the file is then created exclusively, never through a link: ffmpeg's
// `-y` then overwrites our own file and nothing another user planted there.
Result<void> create_private_output(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Error::from_errno(errno, path.string()));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::from_errno(errno, path.string()));
  ::close(fd);
  return {};
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Removes the temporary audio file however the call ends (a failure to remove is of no
// consequence to the item).
struct RemoveOnExit {
  fs::path path;
  ~RemoveOnExit() { remove_quietly(path); }
};

std::string whole_seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}", d.count() / 1000);
  return fmt::format("{}", static_cast<double>(d.count()) / 1000.0);
}

}  // namespace

SpeechEngineCalls speech_engine_calls(const integrations::TranscriptionService& engine) {
  SpeechEngineCalls calls;
  calls.is_running = [engine] { return integrations::engine_is_running(engine); };
  calls.ensure_ready = [engine] { return integrations::ensure_engine_ready(engine); };
  calls.transcribe = [engine](const fs::path& audio, const std::optional<std::string>& language,
                              bool translate, integrations::PreemptFlag preempt,
                              integrations::ProgressCallback on_progress) {
    return integrations::transcribe_with_engine(audio, engine, language, translate, std::move(preempt),
                                                std::move(on_progress));
  };
  calls.reset = [engine] { integrations::reset_speech_engine(engine); };
  return calls;
}

std::optional<std::string> engine_language(std::string_view setting) {
  if (setting.empty() || setting == "auto") return std::nullopt;
  return std::string(setting);
}

PartialProgress partial_progress(const integrations::TranscriptionProgress& progress) {
  return PartialProgress{progress.segment_count, progress.progress, progress.transcribed_secs,
                         progress.partial_text};
}

fs::path video_audio_temp_path(const fs::path& source_file, const fs::path& temp_folder) {
  std::string stem = source_file.stem().string();
  if (stem.empty() || !text::is_valid_utf8(stem)) stem = "video";
  return temp_folder / fmt::format("lv_video_audio_{}.wav", stem);
}

std::string photo_library_unavailable_text(std::string_view operation) {
  return fmt::format(
      "{} needs the Photos library, which exists only on macOS (this build targets {}). No photo was read, "
      "written or skipped.",
      operation, "linux");
}

TranscribeOutcome transcribe_video(const VideoTranscriptionRequest& request,
                                   const SpeechEngineCalls& engine) {
  LV_ASSERT(request.frontmatter != nullptr, "a video transcription needs the note's front matter");
  const asset::AssetFrontmatter& note = *request.frontmatter;
  const fs::path note_path = request.note_path;

  if (!engine.is_running()) {
    announce(request.events, note_path, detail_text::loading_model);
    // The engine call below meets the same problem and reports it.
    if (auto ready = engine.ensure_ready(); !ready)
      LV_WARN(logger(), "Loading the speech model before transcribing failed: {}", ready.error().display());
  }
  announce(request.events, note_path, detail_text::converting_audio);

  if (note.photo_uuid) {
    LV_INFO(logger(), "Exporting video audio for: {}", *note.photo_uuid);
    // The photo library exists only on macOS: the export fails on this build, and since
    // its text is none of the "no sound" answers, the item ends failed.
    std::string export_error = photo_library_unavailable_text("exporting a video's audio track");
    return std::unexpected(
        TranscribeError::failed(fmt::format("Failed to export video audio: {}", export_error)));
  }
  if (!note.source_file)
    return std::unexpected(TranscribeError::failed("Video missing both photo_uuid and source_file"));

  // The note names its video in plain text that others may write: ffmpeg reads only a
  // file whose real path lies in a recordings folder, by that path.
  const fs::path named = *note.source_file;
  auto within = services::resolve_within(named, request.recording_folders);
  if (!within)
    return std::unexpected(TranscribeError::failed(
        fmt::format("Refusing to transcribe {}: {}", text::path_text(named), within.error().display())));
  const fs::path source = *within;
  auto private_folder =
      request.temp_folder.empty() ? utils::app_temp_folder() : Result<fs::path>(request.temp_folder);
  if (!private_folder)
    return std::unexpected(TranscribeError::failed(
        fmt::format("Failed to extract video audio: {}", private_folder.error().display())));
  const fs::path& folder = *private_folder;
  const fs::path audio = video_audio_temp_path(named, folder);
  if (auto created = create_private_output(audio); !created) {
    return std::unexpected(
        TranscribeError::failed(fmt::format("Failed to extract video audio: {}", created.error().display())));
  }
  // From here the file is ours and goes away however the call ends: after the engine,
  // and after a failed or stopped extraction (what ffmpeg left half written is of no
  // use to anyone).
  RemoveOnExit remove_audio{audio};

  Result<void> converted = fail("not run");
  try {
    converted = integrations::convert_to_16k_mono_wav(source, audio, request.extract_timeout);
  } catch (const std::exception& e) {
    return std::unexpected(
        TranscribeError::stalled(fmt::format("ffmpeg extract task panicked: {}", e.what())));
  }
  if (!converted) {
    if (converted.error().code() == std::errc::timed_out) {
      return std::unexpected(TranscribeError::stalled(
          fmt::format("ffmpeg video-audio extraction exceeded {}s for {}",
                      whole_seconds_text(request.extract_timeout), text::path_text(named))));
    }
    // A video that ffmpeg reads but that has no sound has nothing to transcribe: not a
    // failure to retry or to show as an error.
    if (integrations::probe_has_audio_stream(source) == false)
      return std::unexpected(
          TranscribeError::not_applicable("Failed to extract video audio: No audio track"));
    return std::unexpected(TranscribeError::failed(
        fmt::format("Failed to extract video audio: {}", converted.error().display())));
  }
  LV_INFO(logger(), "Video audio extracted to: {}", text::path_text(audio));

  announce(request.events, note_path, detail_text::transcription_started);
  const EventSink& events = request.events;
  TranscribeOutcome outcome =
      engine.transcribe(audio, engine_language(request.language), request.translate, request.preempt,
                        [&note_path, &events](const integrations::TranscriptionProgress& progress) {
                          report_partial_video(note_path, events, partial_progress(progress));
                        });
  if (outcome) outcome->segments.clear();
  return outcome;
}

}  // namespace lumvale::workers
