#include "core-lib/workers/pending_checks.h"

#include <fmt/format.h>

#include "core-lib/daemon/port_file.h"
#include "core-lib/utils/asset_note.h"
#include "core-lib/utils/atomic_write.h"
#include "core-lib/workers/transcription_helpers.h"
#include "core/log.h"
#include "core/models/asset/note_lock.h"
#include "core/text/unicode.h"

namespace lumvale::workers {
namespace fs = std::filesystem;

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::workers::pending_checks");
  return l;
}

// The note path as an optional text in debug form: Some("path").
std::string some_path(const fs::path& note) { return fmt::format("Some(\"{}\")", text::path_text(note)); }

std::string audio_status_debug(std::optional<asset::AudioStatus> status) {
  if (!status) return "None";
  return fmt::format("Some({})", asset::variant_name(*status));
}

// A lock that is absent or no longer holds.
bool lock_is_free(const asset::AssetFrontmatter& fm) { return !fm.lock || asset::lock_is_stale(fm); }

std::string capture_text(const asset::AssetFrontmatter& fm, const fs::path* note_for_stem) {
  if (fm.captured_at) return *fm.captured_at;
  if (fm.md_created_at) return *fm.md_created_at;
  if (note_for_stem)
    if (auto from_name = capture_time_from_file_stem(*note_for_stem)) return *from_name;
  return std::string(kEpochCaptureText);
}

PendingCheck pending(const fs::path& note, ItemKind kind, bool app_recorded, std::string sort_text) {
  PendingCheck out;
  out.verdict = PendingVerdict::pending;
  out.item = PendingAudioItem{std::nullopt, note, kind, app_recorded};
  out.sort_text = std::move(sort_text);
  return out;
}

PendingCheck verdict_only(PendingVerdict verdict) {
  PendingCheck out;
  out.verdict = verdict;
  return out;
}

}  // namespace

PendingVerdict eligibility(const asset::AssetFrontmatter& fm, bool* stuck) {
  if (stuck) *stuck = false;
  if (fm.audio_status == asset::AudioStatus::pending)
    return lock_is_free(fm) ? PendingVerdict::pending : PendingVerdict::locked;
  if (fm.audio_status == asset::AudioStatus::processing) {
    // Left in processing with no live holder: the worker that took it is gone.
    if (!lock_is_free(fm)) return PendingVerdict::not_pending;
    if (stuck) *stuck = true;
    return PendingVerdict::pending;
  }
  return PendingVerdict::not_pending;
}

PendingCheck check_pending_video(const fs::path& note) {
  auto text = read_whole_file(note);
  if (!text) return verdict_only(PendingVerdict::not_pending);
  auto fm = utils::read_asset_note(*text);
  if (!fm) return verdict_only(PendingVerdict::not_pending);
  bool stuck = false;
  PendingVerdict verdict = eligibility(*fm, &stuck);
  if (verdict != PendingVerdict::pending) return verdict_only(verdict);
  if (stuck)
    LV_INFO(logger(), "Whisper: Retrying stuck Processing video {} (stale/missing lock)", some_path(note));
  return pending(note, ItemKind::video, false, capture_text(*fm, nullptr));
}

PendingCheck check_pending_voice_memo(const fs::path& note) {
  auto text = read_whole_file(note);
  if (!text) {
    LV_DEBUG(logger(), "Whisper: Cannot read {}: {}", text::path_text(note), text.error().display());
    return verdict_only(PendingVerdict::not_pending);
  }
  auto fm = utils::read_asset_note(*text);
  if (!fm) {
    LV_DEBUG(logger(), "Whisper: Cannot parse frontmatter in {}: {}", text::path_text(note),
             fm.error().display());
    return verdict_only(PendingVerdict::not_pending);
  }
  bool stuck = false;
  PendingVerdict verdict = eligibility(*fm, &stuck);
  if (verdict == PendingVerdict::not_pending) {
    LV_TRACE(logger(), "Whisper: Voice memo {} not pending, audio_status={}", some_path(note),
             audio_status_debug(fm->audio_status));
    return verdict_only(verdict);
  }
  if (verdict == PendingVerdict::locked) return verdict_only(verdict);
  if (stuck)
    LV_INFO(logger(), "Whisper: Retrying stuck Processing voice memo {} (stale/missing lock)",
            some_path(note));
  if (fm->source_file && fm->voice_source) {
    fs::path recording = source_recording_path(*fm->source_file, fm->voice_source);
    if (!path_exists(recording)) {
      LV_DEBUG(logger(), "Voice memo source file not found: {}", text::path_text(recording));
      return verdict_only(PendingVerdict::inaccessible);
    }
  }
  bool app_recorded = fm->voice_source == asset::VoiceSource::app_recorded;
  return pending(note, ItemKind::voice_memo, app_recorded, capture_text(*fm, &note));
}

// --- writers ---

Result<void> write_frontmatter_only(const fs::path& note, const asset::AssetFrontmatter& fm) {
  return write_frontmatter_sync(note, fm);
}

std::string voice_memo_note_body(std::string_view transcript) {
  std::string body = "# Voice Memo\n\n## Transcription\n\n";
  body += transcript;
  return body;
}

std::string video_note_body(const asset::AssetFrontmatter& fm, std::string_view transcript,
                            std::uint16_t port) {
  if (!fm.photo_uuid) {
    std::string body = "# Audio/Video Transcription\n\n## Audio Transcription\n\n";
    body += transcript;
    return body;
  }
  std::string_view caption =
      fm.caption ? std::string_view(*fm.caption) : std::string_view("*Pending caption...*");
  std::string address = fmt::format("http://127.0.0.1:{}/photos/{}", port, *fm.photo_uuid);
  return fmt::format(
      "# Video Memory\n\n![Video]({})\n\n## Visual Description\n\n{}\n\n## Audio Transcription\n\n{}",
      address, caption, transcript);
}

std::uint16_t video_link_port() {
  return daemon::read_port_file(daemon::daemon_port_file_path()).value_or(kVideoLinkFallbackPort);
}

namespace {

Result<void> write_whole_note(const fs::path& note, const asset::AssetFrontmatter& fm,
                              std::string_view body) {
  LV_ASSIGN_OR_RETURN(std::string yaml, render_asset_frontmatter(fm), "");
  std::string text;
  text.reserve(yaml.size() + body.size() + 9);
  text += "---\n";
  text += yaml;
  text += "---\n";
  text += body;
  return utils::atomic_write(note, text);
}

}  // namespace

Result<void> write_voice_memo_note(const fs::path& note, const asset::AssetFrontmatter& fm,
                                   std::string_view transcript) {
  return write_whole_note(note, fm, voice_memo_note_body(transcript));
}

Result<void> write_video_note(const fs::path& note, const asset::AssetFrontmatter& fm,
                              std::string_view transcript) {
  std::uint16_t port = fm.photo_uuid ? video_link_port() : kVideoLinkFallbackPort;
  return write_whole_note(note, fm, video_note_body(fm, transcript, port));
}

}  // namespace lumvale::workers
