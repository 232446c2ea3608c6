#include "core-lib/workers/whisper_processor.h"

#include <chrono>
#include <system_error>

#include "core-lib/integrations/ffmpeg.h"
#include "core-lib/integrations/transcription_quality.h"
#include "core-lib/services/config_service.h"
#include "core-lib/services/media_paths.h"
#include "core-lib/services/transcription_workflow.h"
#include "core-lib/utils/asset_note.h"
#include "core-lib/workers/pending_checks.h"
#include "core-lib/workers/transcription_helpers.h"
#include "core-lib/workers/voice_memo_transcription.h"
#include "core/log.h"
#include "core/models/asset/note_lock.h"
#include "core/text/unicode.h"
#include "core/yaml/scalar.h"

namespace lumvale::workers {

namespace fs = std::filesystem;
using asset::AssetStatus;
using asset::AudioStatus;
using asset::VisualStatus;
using integrations::TranscribeError;

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::workers::whisper_processor");
  return l;
}

// The transcription as both roads give it back; the video road names no recording.
struct Transcribed {
  integrations::TranscriptionResult result;
  std::optional<fs::path> recording;
};

AssetStatusUpdate make_update(const PendingAudioItem& item, const asset::AssetFrontmatter& fm,
                              std::string_view status, std::optional<std::string_view> audio_status,
                              std::string_view detail) {
  AssetStatusUpdate update;
  update.file_path = text::path_text(item.path);
  update.status = std::string(status);
  if (audio_status) update.audio_status = std::string(*audio_status);
  update.visual_status = visual_status_text(fm.visual_status);
  update.item_type = std::string(item_type_text(item.kind));
  update.detail = std::string(detail);
  return update;
}

std::optional<std::string_view> audio_text(const asset::AssetFrontmatter& fm) {
  if (!fm.audio_status) return std::nullopt;
  return asset::spelling(*fm.audio_status);
}

std::string optional_debug(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", yaml::debug_quoted(*value)) : std::string("None");
}

std::string audio_debug(const std::optional<AudioStatus>& value) {
  return value ? fmt::format("Some({})", asset::variant_name(*value)) : std::string("None");
}

// The first `count` characters of a UTF-8 text (a broken sequence counts byte by byte).
std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

// Both parts of the item are finished: the picture part is done or has nothing to do,
// and the sound part is done, has nothing to do, or was called off. An item without a
// picture state is not finished.
void apply_substate_rule(const fs::path& note, asset::AssetFrontmatter& fm) {
  bool visual_complete = fm.visual_status && (*fm.visual_status == VisualStatus::done ||
                                              *fm.visual_status == VisualStatus::not_applicable);
  bool audio_complete = fm.audio_status && (*fm.audio_status == AudioStatus::done ||
                                            *fm.audio_status == AudioStatus::not_applicable ||
                                            *fm.audio_status == AudioStatus::cancelled);
  if (visual_complete && audio_complete) {
    LV_INFO(logger(), "All substates complete for {}, setting status=Done", text::path_text(note));
    fm.status = AssetStatus::done;
  }
}

Result<void> write_whole_note(const PendingAudioItem& item, const asset::AssetFrontmatter& fm,
                              std::string_view transcript) {
  return item.kind == ItemKind::video ? write_video_note(item.path, fm, transcript)
                                      : write_voice_memo_note(item.path, fm, transcript);
}

// Where a note's recording lies for deletion: `source_file` as given, except that a
// recording of the system's Voice Memos app lies under its folder.
fs::path recording_to_delete(const asset::AssetFrontmatter& fm, const fs::path& voice_memos_folder) {
  fs::path source = *fm.source_file;
  if (fm.voice_source == asset::VoiceSource::apple_voice_memos) return voice_memos_folder / source;
  return source;
}

// Deletes a recording named by a note. The name comes from a file that others (sync,
// agents, a person's editor) may write, so only a regular file, not a link, inside the
// vault's media folder or the recordings folder is ever deleted; anything else is
// refused with the reason.
Result<void> delete_recording(const fs::path& recording, const std::vector<fs::path>& roots) {
  LV_RETURN_IF_ERROR(services::delete_recording_within(recording, roots), "");
  return {};
}

// Hands a finished transcript to whoever waits for it. Neither hand-off can fail the
// item.
void hand_off_transcript(const fs::path& note, const std::string& transcript) {
  // A setup card that waits for this recording would be answered here with its words;
  // this build has no setup cards yet, so there is nothing to hand it to.
  if (auto delivered = hand_off_spoken_answer(note, transcript); !delivered)
    LV_WARN(logger(), "Spoken answer hand-off failed for {}: {}", text::path_text(note),
            delivered.error().display());
}

}  // namespace

AudioItemOutcome process_audio_item(const PendingAudioItem& item,
                                    const integrations::TranscriptionService& engine,
                                    const AudioJobContext& context) {
  return process_audio_item(item, speech_engine_calls(engine), context);
}

AudioItemOutcome process_audio_item(const PendingAudioItem& item, const SpeechEngineCalls& engine,
                                    const AudioJobContext& context) {
  const fs::path& note_path = item.path;
  const std::string note_text_path = text::path_text(note_path);

  // The note as it stands.
  auto note_text = read_whole_file(note_path);
  if (!note_text) return std::unexpected(TranscribeError::failed(note_text.error().display()));
  auto parsed = utils::read_asset_note(*note_text);
  if (!parsed) return std::unexpected(TranscribeError::failed(parsed.error().display()));
  asset::AssetFrontmatter fm = std::move(*parsed);

  // Transcribed already (by an earlier run, another daemon, or a person): keep it.
  if (has_transcript_on_disk(fm)) {
    LV_INFO(logger(),
            "Whisper: {} already carries a transcript on disk (audio_status=done) — not re-transcribing",
            note_text_path);
    AssetStatusUpdate update = make_update(item, fm, "done", "done", detail_text::already_on_disk);
    update.partial_text = fm.transcription;
    return update;
  }

  // Take the note. The scan decided that it may be taken, so an existing lock is not
  // looked at here.
  std::string lock_value = asset::make_lock_value();
  fm.lock = lock_value;
  fm.audio_status = AudioStatus::processing;
  fm.status = AssetStatus::processing;
  if (auto taken = write_frontmatter_only(note_path, fm); !taken)
    return std::unexpected(TranscribeError::failed(taken.error().display()));
  publish_asset_status(context.events,
                       make_update(item, fm, "processing", "processing", detail_text::picked_up));
  LV_INFO(logger(), "Acquired lock and starting transcription for {}: {}", note_text_path, lock_value);

  // The note's own language wins over the configured one.
  const std::string effective_language = fm.language_override.value_or(context.language);
  LV_INFO(logger(), "Effective language for {}: {} (override={}, global={})", optional_debug(note_text_path),
          yaml::debug_quoted(effective_language), optional_debug(fm.language_override), context.language);

  // The folders a recording may be read from, from the configuration as it is now.
  std::vector<fs::path> recording_folders;
  if (auto loaded = services::load_app_config())
    recording_folders = services::transcribable_recording_folders(*loaded);
  else
    LV_WARN(logger(), "Could not load the configuration before transcribing {}: {}", note_text_path,
            loaded.error().display());

  // Transcribe.
  const auto started = std::chrono::steady_clock::now();
  std::expected<Transcribed, TranscribeError> outcome = std::unexpected(TranscribeError::failed("not run"));
  if (item.kind == ItemKind::video) {
    VideoTranscriptionRequest request;
    request.note_path = note_path;
    request.frontmatter = &fm;
    request.language = effective_language;
    request.translate = context.translate;
    request.preempt = context.preempt;  // the scheduler's flag, unchanged
    request.events = context.events;
    request.temp_folder = context.temp_folder;
    request.recording_folders = recording_folders;
    auto video = transcribe_video(request, engine);
    if (video)
      outcome = Transcribed{std::move(*video), std::nullopt};
    else
      outcome = std::unexpected(std::move(video.error()));
  } else {
    VoiceMemoTranscriptionRequest request;
    request.note_path = note_path;
    request.frontmatter = &fm;
    request.voice_memos_folder = context.voice_memos_folder;
    request.language = effective_language;
    request.translate = context.translate;
    request.events = context.events;
    request.recording_folders = recording_folders;
    auto memo = transcribe_voice_memo(request, engine);
    if (memo)
      outcome = Transcribed{std::move(memo->result), std::move(memo->recording)};
    else
      outcome = std::unexpected(std::move(memo.error()));
  }

  std::optional<std::string> new_transcript;
  if (!outcome) {
    // Give the note back, or record the failure.
    const TranscribeError& error = outcome.error();
    using Kind = TranscribeError::Kind;
    std::optional<std::string_view> given_back_detail;
    switch (error.kind) {
      case Kind::Preempted:
        fm.lock.reset();
        given_back_detail = detail_text::preempted;
        break;
      case Kind::Stalled:
        LV_WARN(logger(), "Transcription stalled for {}: {} — resetting to pending for retry", note_text_path,
                error.message);
        fm.audio_status = AudioStatus::pending;
        fm.transcription_error.reset();
        fm.lock.reset();
        given_back_detail = detail_text::stalled;
        break;
      case Kind::NoAccess:
        if (warn_once_per_path(note_path))
          LV_WARN(logger(), "Voice memo {} not transcribed: {}", note_text_path, error.message);
        fm.audio_status = AudioStatus::pending;
        fm.status = AssetStatus::pending;
        fm.transcription_error = error.message;
        fm.lock.reset();
        given_back_detail = detail_text::needs_full_disk_access;
        break;
      case Kind::NotApplicable:
        LV_INFO(logger(), "Video audio not applicable for {}: {}", note_text_path, error.message);
        fm.audio_status = AudioStatus::not_applicable;
        fm.transcription_error.reset();
        apply_substate_rule(note_path, fm);
        break;
      case Kind::Timeout:
        LV_ERROR(logger(), "Transcription timed out for {}", note_text_path);
        fm.audio_status = AudioStatus::failed;
        fm.transcription_error = std::string(kTranscriptionTimeoutText);
        fm.status = AssetStatus::failed;
        break;
      case Kind::Failed:
        LV_ERROR(logger(), "Transcription failed for {}: {}", note_text_path, error.message);
        fm.audio_status = AudioStatus::failed;
        fm.transcription_error = error.message;
        fm.status = AssetStatus::failed;
        break;
    }
    if (given_back_detail) {
      if (auto written = write_frontmatter_only(note_path, fm); !written)
        return std::unexpected(TranscribeError::failed(written.error().display()));
      AssetStatusUpdate update = make_update(item, fm, "pending", "pending", *given_back_detail);
      if (error.kind == Kind::NoAccess) update.item_type = std::string(item_type_text(ItemKind::voice_memo));
      publish_asset_status(context.events, update);
      return std::unexpected(error);
    }
  } else {
    // Judge the transcript and fill in what the transcription tells.
    Transcribed& done = *outcome;
    const std::string& transcript = done.result.text;
    std::vector<std::string> remarks;
    if (auto issues = integrations::quality_issue_summary(transcript)) {
      LV_WARN(logger(), "{} for {}. chars={} preview={}", *issues, note_text_path, transcript.size(),
              yaml::debug_quoted(first_characters(transcript, 120)));
      remarks.push_back(*issues);
      // A looping or garbled transcript often means a confused engine; the next item
      // gets a fresh one.
      engine.reset();
    }
    LV_INFO(logger(), "Transcription returned successfully for {}, {} chars. Setting audio_status=Done",
            note_text_path, transcript.size());

    new_transcript = transcript;
    fm.transcription.reset();
    fm.transcribed_at =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    if (done.result.language)
      fm.transcription_language = done.result.language;
    else if (effective_language != "auto")
      fm.transcription_language = effective_language;
    else
      fm.transcription_language.reset();
    fm.transcription_translated = context.translate;
    fm.audio_status = AudioStatus::done;

    std::optional<double> measured;
    if (done.recording) measured = integrations::probe_duration_secs(*done.recording);
    const std::optional<double> transcribed_secs = done.result.duration;

    std::optional<std::string> coverage;
    if (measured && transcribed_secs) {
      coverage = integrations::coverage_shortfall_message(*measured, *transcribed_secs);
      if (coverage) {
        LV_WARN(logger(), "{} {}", *coverage, note_text_path);
        remarks.push_back(*coverage);
      }
    }
    if (!remarks.empty()) {
      std::string joined;
      for (const auto& remark : remarks) {
        if (!joined.empty()) joined += ' ';
        joined += remark;
      }
      fm.transcription_error = std::move(joined);
      fm.transcription_partial = true;
    } else {
      fm.transcription_error.reset();
      fm.transcription_partial.reset();
    }
    if (coverage)
      fm.transcription_coverage_secs = transcribed_secs;
    else
      fm.transcription_coverage_secs.reset();
    fm.transcription_elapsed_secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (measured)
      fm.duration_secs = measured;
    else if (transcribed_secs)
      fm.duration_secs = transcribed_secs;

    if (done.recording) {
      if (auto hash = hash_file_xxh3(*done.recording)) {
        LV_DEBUG(logger(), "Computed source file xxhash for {}: {}", text::path_text(*done.recording), *hash);
        fm.source_file_xxhash = *hash;
      } else {
        LV_WARN(logger(), "Failed to compute source file hash for {}: {}", text::path_text(*done.recording),
                hash.error().display());
      }
    }
    apply_substate_rule(note_path, fm);
  }

  // The final write: statuses, fields and a body with the transcript. When the
  // whole note cannot be written, the statuses at least must stick, or the item would
  // be taken up again and again.
  fm.lock.reset();
  LV_INFO(logger(), "Writing final frontmatter for {} with status={}, audio_status={}", note_text_path,
          asset::variant_name(fm.status), audio_debug(fm.audio_status));
  if (auto written = write_whole_note(item, fm, new_transcript.value_or(std::string())); !written) {
    LV_ERROR(logger(), "Failed to write full asset body for {}: {}. Falling back to frontmatter-only write.",
             note_text_path, written.error().display());
    if (auto fallback = write_frontmatter_only(note_path, fm); !fallback) {
      LV_ERROR(logger(), "Fallback frontmatter write also failed for {}: {}", note_text_path,
               fallback.error().display());
      return std::unexpected(TranscribeError::failed(
          fmt::format("Body write failed: {}; fallback frontmatter write also failed: {}",
                      written.error().display(), fallback.error().display())));
    }
    LV_INFO(logger(), "Fallback frontmatter write succeeded for {} — status persisted, will not reprocess",
            note_text_path);
  }
  LV_INFO(logger(), "File written for {}, returning status={} for UI event", note_text_path,
          asset::variant_name(fm.status));

  const bool audio_done = fm.audio_status == AudioStatus::done;
  // The folders a recording may be deleted from, from the configuration as it is now.
  std::optional<config::AppConfig> config;
  if (audio_done && (fm.source_file || fm.ephemeral == true)) {
    if (auto loaded = services::load_app_config())
      config = std::move(*loaded);
    else
      LV_DEBUG(logger(), "Could not load the configuration after transcribing {}: {}", note_text_path,
               loaded.error().display());
  }

  // The person may want recordings gone once they are transcribed.
  if (audio_done && config && config->auto_delete_recording_after_transcription && fm.source_file) {
    fs::path recording = recording_to_delete(fm, context.voice_memos_folder);
    if (path_exists(recording)) {
      if (auto deleted = delete_recording(recording, services::source_audio_roots(*config)); deleted) {
        LV_INFO(logger(), "Auto-deleted source recording: {}", text::path_text(recording));
        fm.transcription_accepted = true;
        fm.transcript_only = true;
        const std::string transcript =
            new_transcript ? *new_transcript : fm.transcription.value_or(std::string());
        if (auto rewritten = write_whole_note(item, fm, transcript); !rewritten) {
          LV_DEBUG(logger(), "Could not mark {} transcript-only: {}", note_text_path,
                   rewritten.error().display());
        }
      } else {
        LV_WARN(logger(), "Failed to auto-delete source recording {}: {}", text::path_text(recording),
                deleted.error().display());
      }
    }
  }

  // The final update, for the scheduler to announce.
  AssetStatusUpdate update =
      make_update(item, fm, asset::spelling(fm.status), audio_text(fm), detail_text::completed);
  update.progress_percent = 100.0f;
  if (new_transcript)
    update.partial_text = new_transcript;
  else if (fm.transcription)
    update.partial_text = fm.transcription;

  // Hand the words on.
  if (audio_done) hand_off_transcript(note_path, new_transcript.value_or(std::string()));

  // An ephemeral note exists only to carry its words to where they were wanted.
  if (audio_done && fm.ephemeral == true) {
    if (fm.source_file) {
      fs::path recording = recording_to_delete(fm, context.voice_memos_folder);
      if (path_exists(recording)) {
        Result<void> deleted = config ? delete_recording(recording, services::source_audio_roots(*config))
                                      : Result<void>(fail("the configuration could not be loaded"));
        if (!deleted)
          LV_WARN(logger(), "Ephemeral: failed to delete source audio {}: {}", text::path_text(recording),
                  deleted.error().display());
      }
    }
    std::error_code ec;
    if (fs::remove(note_path, ec))
      LV_INFO(logger(), "Ephemeral: deleted asset markdown {} after transcription", note_text_path);
    else
      LV_WARN(logger(), "Ephemeral: failed to delete asset markdown {}: {}", note_text_path,
              ec ? ec.message() : std::string("No such file or directory"));
  }

  // The preemption flag stays as it is: the scheduler owns it.
  return update;
}

}  // namespace lumvale::workers
