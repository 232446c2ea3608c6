// Reading an asset note into its record. Besides the YAML block, two things settle the
// record: a position of exactly 0, 0 means the item has no position, and a transcript
// that stands only in the body, under a transcription heading, belongs to the record.
// Every worker, the registry index, the HTTP handlers and the command line read asset
// notes this way; nothing is written back here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/models/asset/asset_frontmatter.h"

namespace lumvale::utils {

// The headings a transcript stands under, tried in this order; each includes the two
// line feeds after the heading line.
inline constexpr std::string_view kTranscriptionHeadings[] = {"## Transcription\n\n",
                                                              "## Audio Transcription\n\n"};

// What notes carry under the heading while the transcript is pending; no transcript.
inline constexpr std::string_view kPendingTranscriptionTexts[] = {"_Pending transcription..._",
                                                                  "*Pending transcription...*"};

// The transcript of a note's body: for each heading in order, its first occurrence
// anywhere in the body (a plain search), then the text after it up to the next "\n## "
// (or the end), trimmed. An empty section or a pending text goes on to the next
// heading; a later occurrence of the same heading is not looked at.
std::optional<std::string> transcription_section(std::string_view body);

// Reads an asset note: the record of parse_asset_frontmatter (whose errors are passed on
// unchanged), with a position of 0.0, 0.0 unset and `no_location` set, and, when
// `transcription` is unset (a set empty text counts as set), the body's transcript. A
// note whose block parses but whose body cannot be split keeps no body transcript.
Result<asset::AssetFrontmatter> read_asset_note(std::string_view note);

// The most a note file may hold before readers refuse it: 16 MiB, or LV_MAX_NOTE_BYTES
// (decimal bytes) when set. No real note comes near it; the limit is there so that a
// stray huge file, or a link to /dev/zero, can't exhaust memory. Read once.
std::uint64_t max_note_bytes();

struct NoteText {
  std::string text;
  std::int64_t mtime_seconds = 0;  // 0 before 1970
};

// A note file's text, for every reader of vault notes: only a regular file (links
// followed), never a FIFO or device, at most max_note_bytes(). The error says why;
// the caller names the note.
Result<NoteText> read_note_text(const std::filesystem::path& note);

}  // namespace lumvale::utils
