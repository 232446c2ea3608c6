#include "core-lib/integrations/media_probe.h"

#include <cstdlib>
#include <vector>

#include "core-lib/utils/paths.h"
#include "core/log.h"
#include "core/text/time_text.h"
#include "core/text/unicode.h"
#include "platform/process.h"

namespace lumvale::integrations {

namespace fs = std::filesystem;

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::integrations::media_probe");
  return l;
}

}  // namespace

std::optional<fs::path> find_ffmpeg() {
  if (auto beside = utils::find_executable_beside_daemon("ffmpeg")) return beside;
  return platform::find_on_path("ffmpeg");
}

std::optional<std::string> creation_time_from_ffmpeg_output(std::string_view output) {
  while (!output.empty()) {
    auto eol = output.find('\n');
    std::string_view line = text::trim_white_space(output.substr(0, eol));
    output = eol == std::string_view::npos ? std::string_view{} : output.substr(eol + 1);

    if (!line.starts_with("creation_time")) continue;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = text::trim_white_space(line.substr(colon + 1));
    if (!value.starts_with("19") && !value.starts_with("20")) continue;
    if (text::parse_rfc3339(value)) return std::string(value);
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
    if (text::parse_rfc3339(shortened)) return shortened;
  }
  return std::nullopt;
}

std::optional<std::string> probe_creation_time_with(const fs::path& ffmpeg, const fs::path& media,
                                                    std::chrono::milliseconds timeout) {
  if (!text::is_valid_utf8(media.native())) return std::nullopt;
  // Absolute, so that ffmpeg never takes a relative name for a protocol ("http:...")
  // or for standard input ("-").
  std::error_code ec;
  fs::path absolute = fs::absolute(media, ec);
  if (ec) return std::nullopt;

  // The exit status doesn't matter: `ffmpeg -i` without an output always ends with 1.
  const std::string args[] = {"-i", absolute.string()};
  auto run = platform::run_process(ffmpeg, args, platform::RunOptions{timeout});
  if (!run) {
    LV_DEBUG(logger(), "Could not run {}: {}", text::path_text(ffmpeg), run.error().display());
    return std::nullopt;
  }
  if (run->timed_out) {
    LV_WARN(logger(), "{} took longer than {} ms and was stopped", text::path_text(ffmpeg), timeout.count());
    return std::nullopt;
  }
  if (auto found = creation_time_from_ffmpeg_output(text::lossy_utf8(run->err))) {
    LV_DEBUG(logger(), "Probed creation_time from {}: {}", media.string(), *found);
    return found;
  }
  LV_DEBUG(logger(), "No creation_time metadata found in {}", media.string());
  return std::nullopt;
}

std::optional<std::string> probe_creation_time(const fs::path& media) {
  auto ffmpeg = find_ffmpeg();
  if (!ffmpeg) return std::nullopt;
  return probe_creation_time_with(*ffmpeg, media, kProbeTimeout);
}

}  // namespace lumvale::integrations
