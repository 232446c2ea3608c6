// The ffmpeg that the whole daemon shares: where it is found, and the small runs that
// several modules need (16 kHz mono WAV for the speech engine, one still frame, the
// container's creation time, the duration). Other modules that run ffmpeg with their own
// arguments take the executable from bundled_ffmpeg_path too.
//
// Every run is a child process through platform/process: an argument list, standard
// input from /dev/null (an inherited terminal or pipe makes ffmpeg wait for keys),
// both output streams captured, its own process group killed at the time-out. Input
// paths reach ffmpeg as absolute paths, so that a name such as "http:x" or "-" is never
// read as a protocol or as standard input. Paths that are not valid UTF-8 are refused
// before anything starts. All functions block their caller and keep no state; any
// number may run at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace lumvale::integrations {

// How long one probe may run before ffmpeg is killed: reading a container's header
// takes well under a second, so this only bounds a stuck or pathological read.
inline constexpr std::chrono::seconds kProbeTimeout{30};

// How long a conversion or frame extraction may run when the caller names no bound.
// Converting even hours of sound takes seconds; this only stops a run that hangs.
inline constexpr std::chrono::minutes kConvertTimeout{30};

// --- lookup ---

// The ffmpeg to run: the first regular file among ffmpeg, ffmpeg.exe, ffmpeg.cmd,
// ffmpeg.bat, ffmpeg.ps1 in the daemon executable's folder; else, since this build has
// no bundled copy and takes its peers from the system's packages, the first ffmpeg on
// PATH. None when neither is found. Quiet: logs nothing.
std::optional<std::filesystem::path> find_ffmpeg();

// The same lookup for the runs: the path, or the error "Failed to get executable path:
// {}", "No parent directory for executable" or "Bundled ffmpeg not found beside the
// executable in {}" (the daemon's folder; also logged at error level). The path found is
// logged at info level "Using bundled ffmpeg from: {}" at the first lookup, when it
// changes, and otherwise at most once in ten minutes. Nothing is cached.
Result<std::filesystem::path> bundled_ffmpeg_path();

// --- conversions ---

// `ffmpeg -i <input> -ar 16000 -ac 1 -c:a pcm_s16le -y <output>`: the input's sound as
// 16-bit PCM, 16 kHz, one channel, in the container the output's extension names
// (callers pass a .wav path); an existing output is overwritten. Errors, as plain
// texts: the lookup's error unchanged; "Invalid video path" / "Invalid output path"
// (not UTF-8); "Failed to run ffmpeg at {}: {}" (could not start); "ffmpeg audio
// extraction failed: {}" with ffmpeg's whole standard error (non-zero exit). A run past
// `timeout` is killed and fails with "ffmpeg audio extraction did not finish within {}
// s" whose code() is std::errc::timed_out. A partly written output is left to the
// caller. Logs "Extracted video audio: {} -> {}" at info level on success.
Result<void> convert_to_16k_mono_wav(const std::filesystem::path& input, const std::filesystem::path& output,
                                     std::chrono::milliseconds timeout = kConvertTimeout);

// `ffmpeg -i <video> -vframes 1 -q:v 2 -y <output>`: the first frame at quality 2 in
// the format the output's extension names. Errors as above, with "ffmpeg frame
// extraction failed: {}" for a non-zero exit and "ffmpeg frame extraction did not
// finish within {} s" (std::errc::timed_out).
Result<void> extract_video_frame(const std::filesystem::path& video, const std::filesystem::path& output,
                                 std::chrono::milliseconds timeout = kConvertTimeout);

// --- probes: never fail, none on any problem ---

// The container's creation time of `media` as RFC 3339 text, as ffmpeg wrote it (or with
// ".000000Z" shortened to "Z" when only that form reads). Runs `ffmpeg -i <media>` and
// reads its description from standard error. None when ffmpeg is not found, the path is
// not valid UTF-8, ffmpeg can't be run, outruns kProbeTimeout, or no creation time is
// found.
std::optional<std::string> probe_creation_time(const std::filesystem::path& media);

// The same with a given ffmpeg and time-out.
std::optional<std::string> probe_creation_time_with(const std::filesystem::path& ffmpeg,
                                                    const std::filesystem::path& media,
                                                    std::chrono::milliseconds timeout);

// The creation time in ffmpeg's description of a file: the first line that, trimmed,
// begins with "creation_time" and whose value (after its first ':', trimmed) begins with
// "19" or "20" and reads as RFC 3339, as is or with ".000000Z" replaced by "Z".
std::optional<std::string> creation_time_from_ffmpeg_output(std::string_view output);

// The length of `media` in seconds, from `ffmpeg -i <media> -hide_banner`. None when
// ffmpeg is not found, the path is not valid UTF-8, ffmpeg can't be run or outruns
// kProbeTimeout, or its description holds no readable duration.
std::optional<double> probe_duration_secs(const std::filesystem::path& media);

// The same with a given ffmpeg and time-out.
std::optional<double> probe_duration_secs_with(const std::filesystem::path& ffmpeg,
                                               const std::filesystem::path& media,
                                               std::chrono::milliseconds timeout);

// The duration in ffmpeg's description: only the first line that, trimmed, begins with
// "Duration:" counts; its value up to the first ',' must be three ':'-separated decimal
// numbers h:m:s, giving h*3600 + m*60 + s ("00:01:02.50" gives 62.5, "N/A" none).
std::optional<double> duration_from_ffmpeg_output(std::string_view output);

// Whether `media` has a sound stream, from `ffmpeg -i <media> -hide_banner`: none when
// ffmpeg is not found or can't run, or its description lists no stream at all (a file
// it cannot read).
std::optional<bool> probe_has_audio_stream(const std::filesystem::path& media);

// The same reading of ffmpeg's description: none without a "Stream #" line, else
// whether one of them names an "Audio:" stream.
std::optional<bool> audio_stream_from_ffmpeg_output(std::string_view output);

// --- what a file holds, by ffprobe ---

// The streams ffprobe found in a file and the container it read them from.
struct MediaStreams {
  bool audio = false;
  bool video = false;
  std::string format_name;  // ffprobe's short name(s), "mov,mp4,m4a,3gp,3g2,mj2"
  bool operator==(const MediaStreams&) const = default;
};

// The ffprobe to run: beside the daemon, else the first on PATH; none when neither.
std::optional<std::filesystem::path> find_ffprobe();

// `ffprobe -v error -show_entries stream=codec_type:format=format_name -of
// default=nw=1 <media>`. Errors: "ffprobe not found", "Invalid media path" (not
// UTF-8), "Failed to run ffprobe at {}: {}", "ffprobe did not finish within {} s"
// (std::errc::timed_out), and "ffprobe cannot read it: {}" with ffprobe's standard
// error when it exits non-zero (a file whose content no demuxer recognises).
Result<MediaStreams> probe_media_streams(const std::filesystem::path& media,
                                         std::chrono::milliseconds timeout = kProbeTimeout);

// The same with a given ffprobe.
Result<MediaStreams> probe_media_streams_with(const std::filesystem::path& ffprobe,
                                              const std::filesystem::path& media, std::chrono::milliseconds timeout);

// ffprobe's "key=value" lines: every "codec_type=audio" / "codec_type=video" and the
// last "format_name=".
MediaStreams media_streams_from_ffprobe_output(std::string_view output);

// Whether the streams make a recording: a sound stream, or a picture stream in a
// container that is not a still image's ("image2", "*_pipe", "gif") or a text
// screen's ("tty"). Playlists ("hls", "concat"), which make ffmpeg read further
// files they name, never count.
bool is_recording(const MediaStreams& streams);

}  // namespace lumvale::integrations
