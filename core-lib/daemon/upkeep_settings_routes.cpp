#include "core-lib/daemon/upkeep_settings_routes.h"

#include <string_view>

#include "core-lib/services/config_service.h"
#include "core/log.h"
#include "core/models/config/derived_values.h"

namespace lumvale::daemon {
namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::daemon::server");
  return l;
}

// The state's name as the log line shows it.
std::string_view power_state_log_name(config::PowerState state) {
  switch (state) {
    case config::PowerState::ac:
      return "Ac";
    case config::PowerState::battery_high_power:
      return "BatteryHighPower";
    case config::PowerState::battery_auto_power:
      return "BatteryAutoPower";
    case config::PowerState::battery_low_power:
      return "BatteryLowPower";
  }
  return "Ac";
}

int memory_tier(std::uint32_t ram_gb) {
  if (ram_gb < 9) return 0;
  if (ram_gb < 17) return 1;
  if (ram_gb < 33) return 2;
  if (ram_gb < 49) return 3;
  return 4;
}

}  // namespace

RecommendedDefaults recommend_defaults(std::uint32_t ram_gb, MachineArch arch) {
  using config::VlmBackend;
  const int tier = memory_tier(ram_gb);
  if (tier == 0) return {"moondream:1.8b", VlmBackend::ollama, "medium", "", {}, "", ""};
  if (arch == MachineArch::intel) {
    if (tier == 1) return {"moondream:1.8b", VlmBackend::ollama, "large-v3-turbo", "", {}, "gemma4:e2b", ""};
    return {"qwen3-vl:2b", VlmBackend::ollama, "large-v3-turbo", "qwen3:4b", {}, "gemma4:e2b", ""};
  }
  switch (tier) {
    case 1:
      return {"mlx-community/gemma-4-e2b-it-4bit",
              VlmBackend::lantrel,
              "large-v3-turbo",
              "qwen3:0.6b",
              {},
              "gemma4:e2b",
              "mlx-community/gemma-4-e2b-it-4bit"};
    case 2:
      return {"mlx-community/Qwen3-VL-4B-Instruct-4bit",
              VlmBackend::lantrel,
              "large-v3-turbo",
              "qwen3:4b",
              {},
              "gpt-oss:20b",
              "mlx-community/Qwen3-8B-4bit"};
    case 3:
      return {"lmstudio-community/Qwen3-VL-8B-Instruct-MLX-4bit",
              VlmBackend::lantrel,
              "large-v3-turbo",
              "qwen3:4b",
              {},
              "gemma4:26b",
              "mlx-community/Qwen3.6-35B-A3B-4bit"};
    default:
      return {"lmstudio-community/Qwen3-VL-8B-Instruct-MLX-4bit",
              VlmBackend::lantrel,
              "large-v3-turbo",
              "qwen3:4b",
              {},
              "qwen3.6:35b",
              "mlx-community/Qwen3.6-35B-A3B-4bit"};
  }
}

Reply power_state_route(RequestContext& ctx) {
  auto state = ctx.json_body<config::PowerState>(detail::read_power_state_body);
  if (!state) return Reply::failure(state.error());
  config::write_power_state(*state);
  LV_INFO(logger(), "Power state updated to {}", power_state_log_name(*state));
  return Reply::json(200, detail::power_state_reply(*state));
}

Reply defaults_recommend_route(RequestContext& ctx) {
  auto body = ctx.json_body<DefaultsRecommendBody>(detail::read_defaults_recommend_body);
  if (!body) return Reply::failure(body.error());
  return Reply::json(200, detail::recommended_defaults_reply(recommend_defaults(body->ram_gb, body->arch)));
}

Reply whisper_status_route(RequestContext&) {
  auto config = services::load_app_config();
  if (!config) return Reply::json(200, detail::config_load_failed_reply(config.error().outer()));
  const std::string& model = config->whisper_model;
  const auto installed = config::is_whisper_model_installed(model);
  const auto [present, expected] = config::whisper_model_info(model);
  return Reply::json(200, detail::whisper_status_reply(model, installed && *installed, present, expected));
}

}  // namespace lumvale::daemon
