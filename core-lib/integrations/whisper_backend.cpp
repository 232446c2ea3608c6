#include "core-lib/integrations/whisper_backend.h"

namespace lumvale::integrations {

std::string_view whisper_backend_word(WhisperBackend backend) {
  switch (backend) {
    case WhisperBackend::Metal: return "metal";
    case WhisperBackend::Vulkan: return "vulkan";
    case WhisperBackend::CpuBuild: return "cpu-build";
    case WhisperBackend::CpuByConfig: return "cpu-by-config";
    case WhisperBackend::CpuFallback: return "cpu-fallback";
  }
  return "cpu-build";
}

std::optional<WhisperBackend> parse_whisper_backend(std::string_view word) {
  for (auto b : {WhisperBackend::Metal, WhisperBackend::Vulkan, WhisperBackend::CpuBuild, WhisperBackend::CpuByConfig,
                 WhisperBackend::CpuFallback})
    if (whisper_backend_word(b) == word) return b;
  return std::nullopt;
}

std::optional<std::string> backend_reason_text(std::optional<WhisperBackend> backend) {
  if (backend != WhisperBackend::CpuFallback) return std::nullopt;
  return "Transcription is running on the CPU because the GPU could not load the model \u2014 usually memory "
         "pressure. It is several times slower. The GPU is retried automatically; closing some apps helps it "
         "succeed sooner.";
}

}  // namespace lumvale::integrations
