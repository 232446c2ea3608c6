#include "core/models/config/app_config.h"

#include <fmt/format.h>

#include <chrono>
#include <random>

namespace lumvale::config {

std::string default_active_tab() { return "timeline"; }
std::string default_whisper_model() { return "large-v3-turbo"; }
std::string default_whisper_language() { return "auto"; }
std::string default_vlm_model() { return "openbmb/minicpm-v4.5"; }
std::string default_time_log_editor() { return "obsidian"; }
std::string default_triage_model() { return "qwen3:4b"; }
std::string default_claude_ollama_model() { return "gpt-oss:120b-cloud"; }

AppConfig default_app_config() {
  AppConfig config;
  config.install_id = generate_install_id();
  return config;
}

std::string generate_install_id() {
  // Nanoseconds since 1970 fit 64 bits until the year 2554.
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  std::uint64_t time_part = ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
  // The second number only has to differ between runs; two draws make 64 bits.
  std::random_device device;
  std::uint64_t random_part =
      (static_cast<std::uint64_t>(device()) << 32) ^ static_cast<std::uint64_t>(device());
  return fmt::format("{:x}-{:x}", time_part, random_part);
}

}  // namespace lumvale::config
