// Settings routes of the upkeep screens: the machine's power state as the app reports
// it, the model defaults recommended for a machine's memory and processor, and whether
// the configured speech model is on disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core-lib/daemon/router.h"
#include "core/error.h"
#include "core/models/config/policies.h"
#include "core/models/config/power_state.h"

namespace lumvale::json {
class Reader;
struct Node;
}  // namespace lumvale::json

namespace lumvale::daemon {

enum class MachineArch : std::uint8_t { apple_silicon, intel };

struct DefaultsRecommendBody {
  std::uint32_t ram_gb = 0;
  MachineArch arch = MachineArch::apple_silicon;
};

struct RecommendedDefaults {
  std::string vlm_model;
  config::VlmBackend vlm_backend = config::VlmBackend::ollama;
  std::string whisper_model;
  std::string triage_model;  // empty: none recommended
  config::ClaudeBackend claude_backend = config::ClaudeBackend::anthropic;
  std::string claude_ollama_model;   // may be empty
  std::string claude_lantrel_model;  // may be empty
  bool operator==(const RecommendedDefaults&) const = default;
};

// Memory in whole GB gives the tier: below 9 → 0, 9–16 → 1, 17–32 → 2, 33–48 → 3,
// 49 and more → 4; the tier and the processor give the models. Agent rounds are
// always recommended to run on `anthropic`.
RecommendedDefaults recommend_defaults(std::uint32_t ram_gb, MachineArch arch);

// POST /power-state {"state": "ac" | "battery_high_power" | "battery_auto_power" |
// "battery_low_power"}: stores the process-wide power state, logs "Power state updated
// to <Name>" and replies {"ok":true,"state":<wire name>}. A body that is not such a
// record gets the body reader's standard refusal and stores nothing.
Reply power_state_route(RequestContext& ctx);

// POST /defaults/recommend {"ram_gb": u32, "arch": "apple_silicon" | "intel"}: the
// seven members of `recommend_defaults`, with no `ok` member.
Reply defaults_recommend_route(RequestContext& ctx);

// GET /models/whisper/status: {"bytes_expected","bytes_present","model","ok":true,
// "ready"} for the configured `whisper_model` (a failing installed check is not
// ready; `bytes_expected` is null for a name of unknown size). Starts nothing. A
// configuration that cannot be loaded: {"error":"config load failed: <message>","ok":false}.
Reply whisper_status_route(RequestContext& ctx);

namespace detail {
// Record readers and reply texts (upkeep_settings_routes_json.cpp).
Result<config::PowerState> read_power_state_body(const json::Reader& reader, const json::Node& node);
Result<DefaultsRecommendBody> read_defaults_recommend_body(const json::Reader& reader,
                                                           const json::Node& node);
std::string power_state_reply(config::PowerState state);
std::string recommended_defaults_reply(const RecommendedDefaults& defaults);
std::string whisper_status_reply(std::string_view model, bool ready, std::uint64_t bytes_present,
                                 std::optional<std::uint64_t> bytes_expected);
std::string config_load_failed_reply(std::string_view message);
}  // namespace detail

}  // namespace lumvale::daemon
