// The `transcribe` sub-command. With --text-only it runs the speech engine in this
// process, prints the transcript and keeps nothing. Without it the file goes to the
// vault's daemon, which imports it into the library and transcribes it with its own
// pipeline; the command follows the daemon's progress and prints the transcript.
//
// Standard output carries only the transcript; every status line goes to standard
// error, so the transcript can be piped on its own.
#pragma once

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "core-lib/cli/command_line.h"
#include "core-lib/daemon/daemon_client.h"
#include "core/error.h"

namespace lumvale::cli {

// The model the daemon transcribes with; the daemon path accepts only this one.
inline constexpr std::string_view kDefaultTranscribeModel = "large-v3-turbo";
inline constexpr std::string_view kAutoLanguage = "auto";

// The flag the daemon path cannot honour: "--translate" when translating, else
// "--model" when the model is not exactly the default; none otherwise.
std::optional<std::string> daemon_path_unsupported_flag(bool translate, std::string_view model);

// Where a run's output goes, and what the daemon path may change (tests).
struct TranscribeIo {
  std::ostream& out;  // the transcript
  std::ostream& err;  // status lines
  daemon::ReachOptions reach = {};
  std::chrono::milliseconds note_poll_interval{200};
};

// The sub-command body: the guard, then the daemon path or the in-process path.
Result<void> run_transcribe(const Transcribe& options);
Result<void> run_transcribe(const Transcribe& options, TranscribeIo& io);

// --- the in-process path (--text-only) ---

Result<void> run_transcribe_in_process(const Transcribe& options, TranscribeIo& io);

// The line for one recognised segment: "[Segment N] <trimmed text>", or none for a
// blank text (the numbering still counts it).
std::optional<std::string> segment_line(std::size_t number, std::string_view text);

// "Duration: 1.23s" for 1.234 seconds (the duration in whole milliseconds / 1000).
std::string duration_line(double duration_secs);

// "Detected language: None" / "Detected language: Some(\"sv\")".
std::string detected_language_line(const std::optional<std::string>& language);

// --- the daemon path ---

Result<void> run_daemon_client_transcribe(const std::filesystem::path& input,
                                          const std::optional<std::filesystem::path>& output,
                                          std::string_view language, TranscribeIo& io);

// Reads the note up to ten times, `pause` apart, until its transcription (trimmed) is
// not empty; the transcription as stored. Error: "Transcription reported done but no
// transcript was found in <note>".
Result<std::string> await_transcript_after_import(
    const std::filesystem::path& note, std::chrono::milliseconds pause = std::chrono::milliseconds(200));

}  // namespace lumvale::cli
