// When a recording was made, decided before its note is written: the capture time of a
// new voice memo from the best source there is, the Voice Memos library lookup (time
// and title), the time in a Voice Memos file name, and a file's birth time.
//
// Every time given is RFC 3339 text, passed on as its source wrote it. All calls block
// (file metadata, a SQLite read, an ffmpeg run), keep nothing between calls and may run
// on any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace lumvale::services {

// What the Voice Memos library holds for one recording. A row found with both fields
// absent is still a found row.
struct VoiceMemoLibraryEntry {
  std::optional<std::string> captured_at;  // ZCUSTOMLABEL as stored, when it reads as RFC 3339
  std::optional<std::string> title;  // ZENCRYPTEDTITLE trimmed; absent when empty or "Recording <digits>"
  bool operator==(const VoiceMemoLibraryEntry&) const = default;
};

// The Voice Memos library database under the profile folder
// ("Library/Group Containers/group.com.apple.VoiceMemos.shared/Recordings/CloudRecordings.db");
// none when there is no profile folder. Usually absent on this platform.
std::optional<std::filesystem::path> voice_memos_library_path();

// The capture time of a new voice memo, from the first source that gives one: the
// library row whose ZPATH is `key`, the container's creation time (ffmpeg), the Voice
// Memos pattern in the audio file's name (the key when the path has no name or it is not
// valid UTF-8), the file's birth time. The two last ones log a warning, since their time
// may differ between computers. Fails with "Could not determine captured_at for voice
// memo: <key> (every fallback failed)" when none does.
Result<std::string> voice_memo_captured_at(std::string_view key, const std::filesystem::path& audio_path);

// The library row whose ZPATH equals `key` (as is), read through a fresh read-only
// connection. None when there is no profile folder, no database, no such row, or the
// database can't be opened or queried (logged at debug level). Never writes the file.
std::optional<VoiceMemoLibraryEntry> lookup_voice_memo_entry(std::string_view key);

struct VoiceMemoFileNameTime {
  std::string captured_at;  // "YYYY-MM-DDTHH:MM:SSZ"
  std::string rest;         // everything after the first '-'
  bool operator==(const VoiceMemoFileNameTime&) const = default;
};

// The time in a name of the form "YYYYMMDD HHMMSS<anything>-<at least one more>": eight
// ASCII digits, a space, six digits, then the first '-' at byte 15 or later. None when
// the form or the date does not hold ("20241332 120000-x.m4a").
std::optional<VoiceMemoFileNameTime> parse_voice_memo_file_name_time(std::string_view name);

// When the file was created, written in UTC with "+00:00" and a fraction only when it
// is not zero (3, 6 or 9 digits). None where the file system does not record it or the
// file can't be examined.
std::optional<std::string> file_birth_time(const std::filesystem::path& path);

}  // namespace lumvale::services
