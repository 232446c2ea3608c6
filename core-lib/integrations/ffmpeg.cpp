#include "core-lib/integrations/ffmpeg.h"

#include <charconv>
#include <system_error>
#include <vector>

#include "core-lib/utils/log_limiter.h"
#include "core-lib/utils/paths.h"
#include "core/log.h"
#include "core/text/time_text.h"
#include "core/text/unicode.h"
#include "platform/known_folders.h"
#include "platform/process.h"

namespace lumvale::integrations {

namespace fs = std::filesystem;

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::integrations::ffmpeg");
  return l;
}

// Goes through ffmpeg's description line by line (a carriage return before the line
// feed is dropped with the trim) and hands each trimmed line to `visit` until it
// returns true.
template <class Visit>
void for_each_trimmed_line(std::string_view output, Visit&& visit) {
  while (!output.empty()) {
    auto eol = output.find('\n');
    std::string_view line = text::trim_white_space(output.substr(0, eol));
    output = eol == std::string_view::npos ? std::string_view{} : output.substr(eol + 1);
    if (visit(line)) return;
  }
}

std::optional<double> parse_decimal(std::string_view piece) {
  double value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || end != piece.data() + piece.size() || piece.empty()) return std::nullopt;
  return value;
}

// The path as ffmpeg must see it: absolute, so that a relative name is never taken for
// a protocol or for standard input. None when the path is not UTF-8 or has no absolute
// form.
std::optional<std::string> ffmpeg_argument(const fs::path& path) {
  if (!text::is_valid_utf8(path.native())) return std::nullopt;
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  return absolute.string();
}

std::string seconds_text(std::chrono::milliseconds d) {
  return fmt::format("{}", static_cast<double>(d.count()) / 1000.0);
}

// One conversion run: the lookup, the two paths, the run, and the texts of its
// failures. `what` names the run in its messages ("audio extraction").
Result<void> run_conversion(std::string_view what, const fs::path& input, const fs::path& output,
                            std::vector<std::string> middle_args, std::chrono::milliseconds timeout) {
  auto ffmpeg = bundled_ffmpeg_path();
  if (!ffmpeg) return fail(ffmpeg.error());
  auto in = ffmpeg_argument(input);
  if (!in) return fail("Invalid video path");
  auto out = ffmpeg_argument(output);
  if (!out) return fail("Invalid output path");

  std::vector<std::string> args = {"-i", *in};
  args.insert(args.end(), middle_args.begin(), middle_args.end());
  args.push_back("-y");
  args.push_back(*out);

  platform::RunOptions options;
  options.timeout = timeout;
  // ffmpeg's standard error is its whole account of a failure; keep all of it.
  options.max_output = std::size_t{16} << 20;
  auto run = platform::run_process(*ffmpeg, args, options);
  if (!run)
    return fail(
        fmt::format("Failed to run ffmpeg at {}: {}", text::path_text(*ffmpeg), run.error().display()));
  if (run->timed_out) {
    return fail(Error(fmt::format("ffmpeg {} did not finish within {} s", what, seconds_text(timeout)),
                      std::make_error_code(std::errc::timed_out)));
  }
  if (run->exit_code != 0) return fail(fmt::format("ffmpeg {} failed: {}", what, text::lossy_utf8(run->err)));
  return {};
}

}  // namespace

std::optional<fs::path> find_ffmpeg() {
  if (auto beside = utils::find_executable_beside_daemon("ffmpeg")) return beside;
  return platform::find_on_path("ffmpeg");
}

Result<fs::path> bundled_ffmpeg_path() {
  auto exe = platform::current_executable();
  if (!exe) return fail(fmt::format("Failed to get executable path: {}", "cannot read /proc/self/exe"));
  if (!exe->has_parent_path()) return fail("No parent directory for executable");
  fs::path folder = exe->parent_path();

  std::optional<fs::path> found = utils::executable_name_candidates(folder, "ffmpeg");
  // No copy beside the daemon: this build takes ffmpeg from the system's packages.
  if (!found) found = platform::find_on_path("ffmpeg");
  if (!found) {
    std::string message =
        fmt::format("Bundled ffmpeg not found beside the executable in {}", text::path_text(folder));
    LV_ERROR(logger(), "{}", message);
    return fail(std::move(message));
  }
  std::string shown = text::path_text(*found);
  if (utils::once_per_ten_minutes("ffmpeg.bundled", shown))
    LV_INFO(logger(), "Using bundled ffmpeg from: {}", shown);
  return *found;
}

Result<void> convert_to_16k_mono_wav(const fs::path& input, const fs::path& output,
                                     std::chrono::milliseconds timeout) {
  LV_RETURN_IF_ERROR(run_conversion("audio extraction", input, output,
                                    {"-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le"}, timeout),
                     "");
  LV_INFO(logger(), "Extracted video audio: {} -> {}", text::path_text(input), text::path_text(output));
  return {};
}

Result<void> extract_video_frame(const fs::path& video, const fs::path& output,
                                 std::chrono::milliseconds timeout) {
  LV_RETURN_IF_ERROR(
      run_conversion("frame extraction", video, output, {"-vframes", "1", "-q:v", "2"}, timeout), "");
  LV_INFO(logger(), "Extracted video frame: {} -> {}", text::path_text(video), text::path_text(output));
  return {};
}

std::optional<std::string> creation_time_from_ffmpeg_output(std::string_view output) {
  std::optional<std::string> found;
  for_each_trimmed_line(output, [&](std::string_view line) {
    if (!line.starts_with("creation_time")) return false;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view value = text::trim_white_space(line.substr(colon + 1));
    if (!value.starts_with("19") && !value.starts_with("20")) return false;
    if (text::parse_rfc3339(value)) {
      found = std::string(value);
      return true;
    }
    // Some muxers write microseconds of zeros in a form only the shorter one reads in.
    std::string shortened;
    for (std::size_t i = 0; i < value.size();) {
      if (value.substr(i).starts_with(".000000Z")) {
        shortened += 'Z';
        i += 8;
      } else {
        shortened += value[i++];
      }
    }
    if (text::parse_rfc3339(shortened)) {
      found = std::move(shortened);
      return true;
    }
    return false;
  });
  return found;
}

std::optional<double> duration_from_ffmpeg_output(std::string_view output) {
  std::optional<double> found;
  for_each_trimmed_line(output, [&](std::string_view line) {
    if (!line.starts_with("Duration:")) return false;
    // Only the first Duration line decides, readable or not.
    std::string_view value = text::trim_white_space(line.substr(9));
    value = text::trim_white_space(value.substr(0, value.find(',')));
    double parts[3] = {};
    int count = 0;
    bool readable = true;
    while (readable) {
      auto colon = value.find(':');
      std::string_view piece = value.substr(0, colon);
      auto number = parse_decimal(piece);
      if (!number || count == 3) {
        readable = false;
        break;
      }
      parts[count++] = *number;
      if (colon == std::string_view::npos) break;
      value = value.substr(colon + 1);
    }
    if (readable && count == 3) found = parts[0] * 3600.0 + parts[1] * 60.0 + parts[2];
    return true;
  });
  return found;
}

namespace {

// `ffmpeg -i <media> [extra...]` for a probe: its standard error, or none when it could
// not run or was stopped. The exit status doesn't matter: without an output ffmpeg
// always ends with 1.
std::optional<std::string> probe_output(const fs::path& ffmpeg, const fs::path& media,
                                        std::vector<std::string> extra, std::chrono::milliseconds timeout) {
  auto argument = ffmpeg_argument(media);
  if (!argument) return std::nullopt;
  std::vector<std::string> args = {"-i", *argument};
  args.insert(args.end(), extra.begin(), extra.end());
  auto run = platform::run_process(ffmpeg, args, platform::RunOptions{timeout});
  if (!run) {
    LV_DEBUG(logger(), "Could not run {}: {}", text::path_text(ffmpeg), run.error().display());
    return std::nullopt;
  }
  if (run->timed_out) {
    LV_WARN(logger(), "{} took longer than {} ms and was stopped", text::path_text(ffmpeg), timeout.count());
    return std::nullopt;
  }
  return text::lossy_utf8(run->err);
}

}  // namespace

std::optional<std::string> probe_creation_time_with(const fs::path& ffmpeg, const fs::path& media,
                                                    std::chrono::milliseconds timeout) {
  auto output = probe_output(ffmpeg, media, {}, timeout);
  if (!output) return std::nullopt;
  if (auto found = creation_time_from_ffmpeg_output(*output)) {
    LV_DEBUG(logger(), "Probed creation_time from {}: {}", text::path_text(media), *found);
    return found;
  }
  LV_DEBUG(logger(), "No creation_time metadata found in {}", text::path_text(media));
  return std::nullopt;
}

std::optional<std::string> probe_creation_time(const fs::path& media) {
  auto ffmpeg = bundled_ffmpeg_path();
  if (!ffmpeg) return std::nullopt;
  return probe_creation_time_with(*ffmpeg, media, kProbeTimeout);
}

std::optional<double> probe_duration_secs_with(const fs::path& ffmpeg, const fs::path& media,
                                               std::chrono::milliseconds timeout) {
  auto output = probe_output(ffmpeg, media, {"-hide_banner"}, timeout);
  if (!output) return std::nullopt;
  return duration_from_ffmpeg_output(*output);
}

std::optional<double> probe_duration_secs(const fs::path& media) {
  auto ffmpeg = bundled_ffmpeg_path();
  if (!ffmpeg) return std::nullopt;
  return probe_duration_secs_with(*ffmpeg, media, kProbeTimeout);
}

std::optional<bool> audio_stream_from_ffmpeg_output(std::string_view output) {
  bool any_stream = false;
  bool audio = false;
  for_each_trimmed_line(output, [&](std::string_view line) {
    if (!line.starts_with("Stream #")) return false;
    any_stream = true;
    // "Stream #0:1(und): Audio: aac (LC) ..." — the kind follows the stream's id.
    if (line.find(": Audio:") != std::string_view::npos) audio = true;
    return audio;
  });
  if (!any_stream) return std::nullopt;
  return audio;
}

std::optional<bool> probe_has_audio_stream(const fs::path& media) {
  auto ffmpeg = bundled_ffmpeg_path();
  if (!ffmpeg) return std::nullopt;
  auto output = probe_output(*ffmpeg, media, {"-hide_banner"}, kProbeTimeout);
  if (!output) return std::nullopt;
  return audio_stream_from_ffmpeg_output(*output);
}

// ---------------------------------------------------------------- ffprobe

std::optional<fs::path> find_ffprobe() {
  if (auto beside = utils::find_executable_beside_daemon("ffprobe")) return beside;
  return platform::find_on_path("ffprobe");
}

MediaStreams media_streams_from_ffprobe_output(std::string_view output) {
  MediaStreams streams;
  for_each_trimmed_line(output, [&](std::string_view line) {
    if (line == "codec_type=audio") streams.audio = true;
    if (line == "codec_type=video") streams.video = true;
    if (line.starts_with("format_name=")) streams.format_name = std::string(line.substr(12));
    return false;
  });
  return streams;
}

bool is_recording(const MediaStreams& streams) {
  std::string_view rest = streams.format_name;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view name = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (name == "hls" || name == "concat" || name == "ffconcat") return false;
    if (!streams.audio && (name == "image2" || name == "gif" || name == "tty" || name.ends_with("_pipe")))
      return false;
  }
  return streams.audio || streams.video;
}

Result<MediaStreams> probe_media_streams_with(const fs::path& ffprobe, const fs::path& media,
                                              std::chrono::milliseconds timeout) {
  auto argument = ffmpeg_argument(media);
  if (!argument) return fail("Invalid media path");
  const std::vector<std::string> args = {"-v",           "error", "-show_entries", "stream=codec_type:format=format_name",
                                         "-of",          "default=nw=1", *argument};
  auto run = platform::run_process(ffprobe, args, platform::RunOptions{timeout});
  if (!run)
    return fail(fmt::format("Failed to run ffprobe at {}: {}", text::path_text(ffprobe), run.error().display()));
  if (run->timed_out)
    return fail(Error(fmt::format("ffprobe did not finish within {} s", seconds_text(timeout)),
                      std::make_error_code(std::errc::timed_out)));
  if (run->exit_code != 0)
    return fail(fmt::format("ffprobe cannot read it: {}", text::trim_white_space(text::lossy_utf8(run->err))));
  return media_streams_from_ffprobe_output(text::lossy_utf8(run->out));
}

Result<MediaStreams> probe_media_streams(const fs::path& media, std::chrono::milliseconds timeout) {
  auto ffprobe = find_ffprobe();
  if (!ffprobe) return fail("ffprobe not found");
  return probe_media_streams_with(*ffprobe, media, timeout);
}

}  // namespace lumvale::integrations
