// Which files the daemon treats as recordings, and the folders it may read them from
// or delete them from. Paths that reach the daemon through notes (`source_file`),
// requests or folder walks are outside input: a note is plain text anyone with access
// to the vault (sync, agents, an editor) may write, so before a recording is handed to
// the speech engine or ffmpeg, or deleted, its canonical path (every link followed) is
// checked against these folders.
//
// - deletable: the vault's `Media` folder and the Voice Memos recordings folder, the
//   only places whose recordings the daemon itself owns;
// - transcribable: those and the configured media folders, which the person pointed
//   the daemon at.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/models/asset/asset_frontmatter.h"
#include "core/models/config/app_config.h"

namespace lumvale::services {

enum class RecordingKind { audio, video };

// By the extension (without its dot), ASCII letters in any case: m4a qta wav mp3 ogg
// webm are audio; mp4 mov avi mkv video. Anything else (a note's "md" included) is not
// a recording.
std::optional<RecordingKind> recording_kind_for_extension(std::string_view extension);

// Whether the file name ends in one of those extensions.
bool has_recording_extension(const std::filesystem::path& file);

// "<lumvale_path>/Media"; none without a vault folder (it would be taken relative to
// the daemon's working folder).
std::optional<std::filesystem::path> vault_media_folder(const config::AppConfig& config);

// The system Voice Memos app's recordings folder under the home folder; none without
// a home folder.
std::optional<std::filesystem::path> voice_memos_recordings_folder();

// The vault's Media folder and the recordings folder, those that can be named.
std::vector<std::filesystem::path> deletable_recording_folders(const config::AppConfig& config);

// deletable_recording_folders and the configured media folders.
std::vector<std::filesystem::path> transcribable_recording_folders(const config::AppConfig& config);

// Whether `path` lies strictly below `folder`, compared component by component; both
// must already be canonical.
bool lies_below(const std::filesystem::path& path, const std::filesystem::path& folder);

// The canonical path of `file` when it is a regular file below one of `folders` (each
// resolved too; a folder that does not exist holds nothing). Errors: the resolution's,
// naming the file ("<path>: No such file or directory"), "it lies outside <folders>",
// or "<path>: not a regular file" (a FIFO would block whoever opens it).
Result<std::filesystem::path> resolve_within(const std::filesystem::path& file,
                                             std::span<const std::filesystem::path> folders);

// Whether a canonical path lies in /proc, /sys or /dev (or is one of them): files the
// kernel makes up on reading, which are never recordings.
bool is_kernel_file_path(const std::filesystem::path& canonical);

// The same for a file already open: whether the file behind `fd` lies in one of those
// folders or on one of the kernel's own file systems (proc, sysfs, debugfs, ...). Asked
// of the descriptor, so a folder swapped for a link after the path was resolved does
// not lead there unseen. True when it cannot be told.
bool is_kernel_file(int fd);

// Where the file behind `fd` lies now (its name in /proc/self/fd); none when unknown.
std::optional<std::filesystem::path> opened_file_path(int fd);

// The recording behind a note, by its voice_source: apple_voice_memos fails ("Failed
// to get voice memos path: Voice memos only available on macOS"); documents_folder
// fails (a pre-v0.6.0 voice file); unset: the note's folder joined with `source_file`
// ("Cannot determine source file path" without a folder); the others: `source_file`
// as it is.
Result<std::filesystem::path> resolve_voice_source_path(const std::filesystem::path& note,
                                                        std::string_view source_file,
                                                        const asset::AssetFrontmatter& fm);

// True when the path's metadata can be read (links followed).
bool path_exists(const std::filesystem::path& path);

// Whether the text holds a NUL byte: the system would read the path only up to it.
bool contains_nul(std::string_view text);

}  // namespace lumvale::services
