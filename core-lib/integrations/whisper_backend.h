// Where the speech engine runs, as the status reply names it, and why when it is the
// slow way. Kept apart from the engine so the reply records can name it without
// pulling in the engine client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumvale::integrations {

enum class WhisperBackend : std::uint8_t {
  Metal,        // GPU, macOS build (never on this platform)
  Vulkan,       // GPU, x86-64 build
  CpuBuild,     // the build has no GPU support
  CpuByConfig,  // `cpu_only_transcription` asks for the processor
  CpuFallback,  // the GPU could not load the model
};

// "metal", "vulkan", "cpu-build", "cpu-by-config", "cpu-fallback".
std::string_view whisper_backend_word(WhisperBackend backend);
std::optional<WhisperBackend> parse_whisper_backend(std::string_view word);

// The explanation shown with "cpu-fallback"; none for everything else.
std::optional<std::string> backend_reason_text(std::optional<WhisperBackend> backend);

}  // namespace lumvale::integrations
