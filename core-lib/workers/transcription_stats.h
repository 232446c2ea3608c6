// The local performance log of the speech engine: one JSON line per finished
// transcription in "transcription-stats.jsonl" in the logs folder. Appending never
// fails towards the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumvale::workers {

inline constexpr std::string_view kTranscriptionStatsFile = "transcription-stats.jsonl";

// What the caller knows of one finished transcription.
struct TranscriptionStatsInput {
  std::string model;
  std::string backend;  // "metal", "vulkan" or "cpu"
  std::int32_t n_threads = 0;
  std::int32_t beam_size = 0;
  std::string language;  // "auto" when the engine was to detect it
  std::optional<std::string> detected_language;
  double audio_duration_secs = 0;
  double transcribe_secs = 0;
  std::uint64_t text_chars = 0;
  std::uint64_t segment_count = 0;
};

// Facts about this machine and build, worked out once per process.
struct SystemFacts {
  std::string arch;
  std::string os;
  std::string cpu_brand;
  std::uint32_t cpu_logical = 0;
  std::uint32_t cpu_physical = 0;
  std::uint64_t ram_gb = 0;
};
const SystemFacts& system_facts();

// One line of the file (without its line feed): keys in their fixed order, compact.
std::string transcription_stats_line(const TranscriptionStatsInput& input, const SystemFacts& facts,
                                     std::string_view install_id, std::string_view ts);

// Appends one record to `folder`/transcription-stats.jsonl (the folder is created when
// missing). Problems are logged and swallowed.
void append_transcription_stats(const TranscriptionStatsInput& input, const std::filesystem::path& folder);
// The same into the app's logs folder.
void append_transcription_stats(const TranscriptionStatsInput& input);

// ram_gb from a byte count: whole GiB, rounded down.
inline std::uint64_t ram_gb_from_bytes(std::uint64_t bytes) { return bytes >> 30; }

}  // namespace lumvale::workers
