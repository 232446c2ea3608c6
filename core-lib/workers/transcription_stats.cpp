#include "core-lib/workers/transcription_stats.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "core-lib/services/config_service.h"
#include "core-lib/utils/paths.h"
#include "core/edition.h"
#include "core/json/quote.h"
#include "core/log.h"
#include "platform/system_info.h"

namespace lumvale::workers {
namespace fs = std::filesystem;

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::workers::transcription_stats");
  return l;
}

// A float as JSON: the shortest form that reads back, always with a fraction or an
// exponent so it stays a float ("0.0", "4.0"); null when it is not finite.
std::string json_float(double v) {
  if (!std::isfinite(v)) return "null";
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// RFC 3339 in UTC with "+00:00" and 3, 6 or 9 fraction digits as the time needs.
std::string now_text() {
  auto now = std::chrono::system_clock::now();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  auto secs = static_cast<std::time_t>(ns / 1'000'000'000);
  auto frac = static_cast<long>(ns % 1'000'000'000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    if (frac % 1'000'000 == 0) {
      out += fmt::format(".{:03}", frac / 1'000'000);
    } else if (frac % 1000 == 0) {
      out += fmt::format(".{:06}", frac / 1000);
    } else {
      out += fmt::format(".{:09}", frac);
    }
  }
  return out + "+00:00";
}

constexpr std::string_view build_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#else
  return "unknown";
#endif
}

constexpr std::string_view build_os() {
#if defined(__APPLE__)
  return "macos";
#elif defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

double rtf_of(double audio, double secs) { return secs > 0 ? audio / secs : 0.0; }

}  // namespace

const SystemFacts& system_facts() {
  static const SystemFacts facts = [] {
    SystemFacts f;
    f.arch = build_arch();
    f.os = build_os();
    f.cpu_brand = "unknown";
    f.cpu_logical = std::thread::hardware_concurrency();
    f.cpu_physical = 0;
    f.ram_gb = ram_gb_from_bytes(platform::total_memory_bytes());
    return f;
  }();
  return facts;
}

std::string transcription_stats_line(const TranscriptionStatsInput& in, const SystemFacts& facts,
                                     std::string_view install_id, std::string_view ts) {
  std::string line = "{";
  line += fmt::format("\"schema\":1,\"ts\":{},\"install_id\":{},\"app_brand\":{},", json::quote(ts),
                      json::quote(install_id), json::quote(edition_key(kBuildEdition)));
  line += fmt::format(
      "\"arch\":{},\"os\":{},\"cpu_brand\":{},\"cpu_logical\":{},\"cpu_physical\":{},\"ram_gb\":{},",
      json::quote(facts.arch), json::quote(facts.os), json::quote(facts.cpu_brand), facts.cpu_logical,
      facts.cpu_physical, facts.ram_gb);
  line += fmt::format("\"model\":{},\"backend\":{},\"n_threads\":{},\"beam_size\":{},\"language\":{},",
                      json::quote(in.model), json::quote(in.backend), in.n_threads, in.beam_size,
                      json::quote(in.language));
  line += fmt::format("\"detected_language\":{},",
                      in.detected_language ? json::quote(*in.detected_language) : std::string("null"));
  line += fmt::format("\"audio_duration_secs\":{},\"transcribe_secs\":{},\"rtf\":{},\"text_chars\":{},"
                      "\"segment_count\":{}}}",
                      json_float(in.audio_duration_secs), json_float(in.transcribe_secs),
                      json_float(rtf_of(in.audio_duration_secs, in.transcribe_secs)), in.text_chars, in.segment_count);
  return line;
}

void append_transcription_stats(const TranscriptionStatsInput& input, const fs::path& folder) {
  const SystemFacts& facts = system_facts();
  std::string install_id;
  if (auto config = services::load_app_config()) install_id = config->install_id;
  const double rtf = rtf_of(input.audio_duration_secs, input.transcribe_secs);

  LV_INFO(logger(),
          "transcription_complete backend={} n_threads={} beam_size={} model={} audio_secs={} transcribe_secs={} "
          "rtf={} chars={} segments={} arch={} cpu={}",
          input.backend, input.n_threads, input.beam_size, input.model, input.audio_duration_secs,
          input.transcribe_secs, rtf, input.text_chars, input.segment_count, facts.arch, facts.cpu_brand);

  const fs::path file = folder / kTranscriptionStatsFile;
  std::error_code ec;
  fs::create_directories(folder, ec);  // a failure shows at the open below

  const std::string line = transcription_stats_line(input, facts, install_id, now_text()) + "\n";
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    LV_DEBUG(logger(), "transcription stats append failed ({}): {}", file.string(), std::strerror(errno));
    return;
  }
  // One write call per line: a line is never interleaved with another writer's.
  [[maybe_unused]] auto written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

void append_transcription_stats(const TranscriptionStatsInput& input) {
  append_transcription_stats(input, utils::logs_folder());
}

}  // namespace lumvale::workers
