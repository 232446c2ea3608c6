// Two small families the transcription worker stands on.
//
// The checks the pending-audio scan runs on each candidate note: is its sound waiting
// for a transcript, is it held by a live worker, or was it left in `processing` by a
// worker that is gone (a stuck item, offered again)? "Free" means the note has no lock
// or its lock no longer holds (core/models/asset/note_lock.h).
//
//   audio_status   lock    verdict
//   pending        free    pending
//   pending        held    locked
//   processing     free    pending (a stuck item, logged)
//   processing     held    not pending
//   other/absent   -       not pending
//
// The note writers: the front-matter-only rewrite (body kept byte for byte) and the two
// whole-note writers that lay out a voice memo's or a video's body around the
// transcript. All write through a temporary file and a rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core-lib/workers/pending_audio.h"
#include "core/error.h"
#include "core/models/asset/asset_frontmatter.h"

namespace lumvale::workers {

enum class PendingVerdict { pending, locked, inaccessible, not_pending };

// The verdict on one candidate note. `item` and `sort_text` are set only for pending.
struct PendingCheck {
  PendingVerdict verdict = PendingVerdict::not_pending;
  std::optional<PendingAudioItem> item;  // captured_at left unset (the scan fills it)
  std::string sort_text;                 // the capture time text, for ordering

  bool is_pending() const { return verdict == PendingVerdict::pending; }
  bool operator==(const PendingCheck&) const = default;
};

// The capture time used for ordering when a note gives none.
inline constexpr std::string_view kEpochCaptureText = "1970-01-01T00:00:00Z";

// A video note: read and parsed (either failure: not pending, silently), then the rule
// above. A pending item has kind video, app_recorded false and the sort text
// `captured_at`, else `md_created_at`, else 1970-01-01T00:00:00Z.
PendingCheck check_pending_video(const std::filesystem::path& note);

// A voice memo note: as the video check, with debug lines for unreadable notes, and
// when `source_file` and `voice_source` are both set the recording must exist
// (source_recording_path), else inaccessible. The sort text falls back to the capture
// time in the note's file name before 1970-01-01T00:00:00Z.
PendingCheck check_pending_voice_memo(const std::filesystem::path& note);

// The verdict of the table above for a parsed note (no file access besides the lock
// check's process lookup). `stuck` is set when a processing note is offered again.
PendingVerdict eligibility(const asset::AssetFrontmatter& fm, bool* stuck = nullptr);

// Rewrites the note's front matter with `fm`, keeping everything after the closing
// delimiter line byte for byte (the text before the opening one is dropped). "Invalid
// markdown format" when the note has no opening and closing delimiter lines; the note
// is then left untouched.
Result<void> write_frontmatter_only(const std::filesystem::path& note, const asset::AssetFrontmatter& fm);

// The body of a voice memo note: "# Voice Memo\n\n## Transcription\n\n" + transcript.
std::string voice_memo_note_body(std::string_view transcript);

// The body of a video note. Without `photo_uuid`: "# Audio/Video Transcription\n\n##
// Audio Transcription\n\n" + transcript. With it: "# Video Memory\n\n![Video](http://
// 127.0.0.1:<port>/photos/<uuid>)\n\n## Visual Description\n\n<caption or *Pending
// caption...*>\n\n## Audio Transcription\n\n" + transcript.
std::string video_note_body(const asset::AssetFrontmatter& fm, std::string_view transcript,
                            std::uint16_t port);

// The port the video link uses: the daemon's port file, else 21435.
std::uint16_t video_link_port();
inline constexpr std::uint16_t kVideoLinkFallbackPort = 21435;

// "---\n" + the YAML of `fm` + "---\n" + body, written whole. The transcript is put in
// as it is (an empty one leaves the heading as the last line).
Result<void> write_voice_memo_note(const std::filesystem::path& note, const asset::AssetFrontmatter& fm,
                                   std::string_view transcript);
Result<void> write_video_note(const std::filesystem::path& note, const asset::AssetFrontmatter& fm,
                              std::string_view transcript);

}  // namespace lumvale::workers
