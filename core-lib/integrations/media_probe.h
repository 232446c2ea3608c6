// The creation time a media file's container records, as ffmpeg reports it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumvale::integrations {

// How long one probe may run before ffmpeg is killed: reading a container's header
// takes well under a second, so this only bounds a stuck or pathological read.
inline constexpr std::chrono::seconds kProbeTimeout{30};

// The ffmpeg to run: the one beside the daemon, else the first on PATH. None when
// neither is found.
std::optional<std::filesystem::path> find_ffmpeg();

// The container's creation time of `media` as RFC 3339 text, as ffmpeg wrote it (or with
// ".000000Z" shortened to "Z" when only that form reads). Runs `ffmpeg -i <media>`
// (stdin from /dev/null, killed after kProbeTimeout) and reads its description from
// standard error. None when ffmpeg is not found, the path is not valid UTF-8, ffmpeg
// can't be run or no creation time is found. Never fails.
std::optional<std::string> probe_creation_time(const std::filesystem::path& media);

// The same with a given ffmpeg and time-out.
std::optional<std::string> probe_creation_time_with(const std::filesystem::path& ffmpeg,
                                                    const std::filesystem::path& media,
                                                    std::chrono::milliseconds timeout);

// The creation time in ffmpeg's description of a file: the first line that, trimmed,
// begins with "creation_time" and whose value (after its first ':', trimmed) begins with
// "19" or "20" and reads as RFC 3339, as is or with ".000000Z" replaced by "Z".
std::optional<std::string> creation_time_from_ffmpeg_output(std::string_view output);

}  // namespace lumvale::integrations
