// The small operations the transcription worker, the speech helper and the
// transcription routes share: where a recording lies, its hash, whether a note already
// has its transcript, rewriting a note's front matter, re-indexing a transcribed note,
// the set of recordings that could not be opened, and a few tests and texts.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core-lib/workers/pending_audio.h"
#include "core-lib/services/media_paths.h"
#include "core/error.h"
#include "core/json/document.h"
#include "core/models/asset/asset_frontmatter.h"

namespace lumvale::services {
class RegistryIndex;
}

namespace lumvale::workers {

// Where a note's recording lies, and whether a path can be looked at: one rule for the
// services and the workers.
using services::path_exists;
using services::resolve_voice_source_path;

// A note's whole text as bytes (utils::read_note_text: a regular file within the note
// size limit), or the read error (with the path).
Result<std::string> read_whole_file(const std::filesystem::path& file);

// One timed piece of a transcript. JSON: {"startSeconds", "endSeconds", "text"}, all
// required ("missing field `startSeconds`"), or the three values as an array.
struct Segment {
  double start_seconds = 0;
  double end_seconds = 0;
  std::string text;
  bool operator==(const Segment&) const = default;
};

Result<Segment> read_segment(const json::Document& doc, const json::Node& node);
Result<Segment> parse_segment(std::string_view json_text);
nlohmann::json segment_json(const Segment& segment);


// Writes the note's registry row again; a null index does nothing, a failure is only
// logged ("transcription_workflow: index update failed for {}: {}").
void reindex_after_transcription(const std::filesystem::path& note,
                                 const std::shared_ptr<services::RegistryIndex>& index);

// XXH3-64 (seed 0) of the whole file as exactly 16 lower-case hex digits, or the read
// error. An empty file gives "2d06800538d394c2".
Result<std::string> hash_file_xxh3(const std::filesystem::path& file);
// The same over an open file, read from its start; errors name `file`.
Result<std::string> hash_descriptor_xxh3(int fd, const std::filesystem::path& file);
// The same over bytes in memory.
std::string xxh3_hex(std::string_view bytes);

// audio_status done and a transcription that is not blank.
bool has_transcript_on_disk(const asset::AssetFrontmatter& fm);

// The YAML of the front matter, ending in a line break.
Result<std::string> render_asset_frontmatter(const asset::AssetFrontmatter& fm);

// The note text with its front matter replaced: "---\n" + YAML + "---" + everything
// after the closing delimiter line's three hyphens. The text before the opening
// delimiter line is dropped. "Invalid markdown format" without both delimiter lines.
// A "---" inside a value (not a line of its own) never moves the split.
Result<std::string> replace_frontmatter_text(std::string_view note_text, const asset::AssetFrontmatter& fm);

// Reads the note, replaces its front matter (replace_frontmatter_text) and writes it
// back through <note stem>.tmp and a rename. Callers hold the note lock.
Result<void> write_frontmatter_sync(const std::filesystem::path& note, const asset::AssetFrontmatter& fm);

// The process-wide set of voice memos that could not be opened: true the first time a
// note path is added, false afterwards. Lives until the process ends.
bool warn_once_per_path(const std::filesystem::path& note);
// Whether the note path is in that set.
bool was_path_warned(const std::filesystem::path& note);

// 0 when app-recorded; 1 when a component of the note path is exactly "media"; else 2
// for a voice memo, 3 for a video.
int scan_priority(const PendingAudioItem& item);
int scan_priority(const std::filesystem::path& note, ItemKind kind, bool app_recorded);

// True only when opening the file for reading is refused for lack of permission.
bool is_open_denied(const std::filesystem::path& file);

// Where a note's recording lies without the note's folder: an apple_voice_memos source
// joined under "/tmp" (the Voice Memos folder exists only on another system); any
// other (or none) as it is.
std::filesystem::path source_recording_path(std::string_view source_file,
                                            std::optional<asset::VoiceSource> voice_source);

// "YYYY-MM-DDTHH:MM:SSZ" cut from a file stem like "20240501-093015..." (bytes 0-3,
// 4-5, 6-7, 9-10, 11-12, 13-14; not checked to be digits). None for a stem shorter
// than 15 bytes or a cut inside a character.
std::optional<std::string> capture_time_from_file_stem(const std::filesystem::path& file);

// The variant name in lower case ("notapplicable"), for visual_status in events.
std::optional<std::string> visual_status_text(std::optional<asset::VisualStatus> status);


// --- spoken answers ---
// Delivers a transcribed spoken answer to the card it answers (queue file, vault root,
// note, transcript); true when the note was such an answer.
using SpokenAnswerDelivery = std::function<Result<bool>(
    const std::filesystem::path& queue_file, const std::optional<std::filesystem::path>& vault_root,
    const std::filesystem::path& note, std::string_view transcript)>;

// Installs the delivery (the questions service does at start-up); an empty function
// uninstalls it.
void set_spoken_answer_delivery(SpokenAnswerDelivery delivery);

// Passes a transcript on to the spoken-answer delivery with the queue file
// "spoken-answers.json" of the vault's state folder and the configured vault root.
// Without an installed delivery: false.
Result<bool> hand_off_spoken_answer(const std::filesystem::path& note, std::string_view transcript);

}  // namespace lumvale::workers
