// What the speech engine stand-in learns from an uploaded audio file: whether it can
// be decoded at all, how long it plays, and (in speech mode) what is said in it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lumvale::tools {

struct WavInfo {
  unsigned format = 0;       // 1 = integer PCM, 3 = float, 0xFFFE = extensible
  unsigned channels = 0;
  unsigned sample_rate = 0;
  unsigned bits_per_sample = 0;
  double duration_secs = 0;  // from the data bytes actually present
  bool is_16k_mono_s16() const;
};

enum class WavCheck { not_riff, broken, ok };

// Reads a RIFF/WAVE header. A data chunk whose declared size is 0, 0xFFFFFFFF or past
// the end of the file (a recorder still writing) counts as the bytes really there.
// `broken` means the file says it is WAVE but has no usable "fmt " or "data" chunk.
WavCheck read_wav_info(const std::filesystem::path& path, WavInfo& info);

struct ProgramOutput {
  int exit_code = -1;  // -1 when it could not be started or ended by a signal
  std::string out;
  std::string err;
};

// Runs a program (looked up in PATH when the name has no slash) with standard input
// from /dev/null and default signal handling, and collects what it prints.
ProgramOutput run_program(const std::vector<std::string>& argv);

// The ffmpeg to use: MURMEL_FFMPEG_PATH when set and not empty, else (only when
// `allow_path_lookup`) plain "ffmpeg" from PATH.
std::optional<std::string> ffmpeg_program(bool allow_path_lookup);

// Converts any audio ffmpeg can read into 16 kHz mono 16-bit WAV at `out`. Gives the
// error text on failure.
std::optional<std::string> convert_to_wav16k(const std::string& ffmpeg, const std::filesystem::path& in,
                                             const std::filesystem::path& out);

// Runs the installed pocketsphinx recogniser over a 16 kHz mono WAV and gives the
// recognised utterances joined by single spaces, or the error text in `error`.
std::string recognise_speech(const std::filesystem::path& wav16k, std::string& error);

}  // namespace lumvale::tools
