// The request records and replies of the settings routes.
#include <nlohmann/json.hpp>

#include <array>
#include <string_view>

#include "core-lib/daemon/upkeep_settings_routes.h"
#include "core/json/reader.h"

namespace lumvale::daemon::detail {

namespace {
constexpr std::array<std::string_view, 4> kPowerStates = {"ac", "battery_high_power", "battery_auto_power",
                                                          "battery_low_power"};
constexpr std::array<std::string_view, 2> kArches = {"apple_silicon", "intel"};
}  // namespace

Result<config::PowerState> read_power_state_body(const json::Reader& reader, const json::Node& node) {
  static constexpr json::FieldSpec kFields[] = {json::required("state")};
  config::PowerState state = config::PowerState::ac;
  LV_RETURN_IF_ERROR(reader.read_record(
                         node, "struct PowerStateBody", kFields,
                         [&](std::size_t, const json::Node& value) -> Result<void> {
                           LV_ASSIGN_OR_RETURN(const std::size_t index,
                                               reader.read_enum_index(value, kPowerStates), "state");
                           state = static_cast<config::PowerState>(index);
                           return {};
                         },
                         [](std::size_t) {}),
                     "");
  return state;
}

Result<DefaultsRecommendBody> read_defaults_recommend_body(const json::Reader& reader,
                                                           const json::Node& node) {
  static constexpr json::FieldSpec kFields[] = {json::required("ram_gb"), json::required("arch")};
  DefaultsRecommendBody body;
  LV_RETURN_IF_ERROR(reader.read_record(
                         node, "struct DefaultsRecommendBody", kFields,
                         [&](std::size_t field, const json::Node& value) -> Result<void> {
                           if (field == 0) {
                             LV_ASSIGN_OR_RETURN(body.ram_gb, reader.read_u32(value), "ram_gb");
                           } else {
                             LV_ASSIGN_OR_RETURN(const std::size_t index,
                                                 reader.read_enum_index(value, kArches), "arch");
                             body.arch = static_cast<MachineArch>(index);
                           }
                           return {};
                         },
                         [](std::size_t) {}),
                     "");
  return body;
}

std::string power_state_reply(config::PowerState state) {
  return nlohmann::json{{"ok", true}, {"state", config::power_state_name(state)}}.dump();
}

std::string recommended_defaults_reply(const RecommendedDefaults& d) {
  return nlohmann::json{{"claude_backend", config::claude_backend_name(d.claude_backend)},
                        {"claude_lantrel_model", d.claude_lantrel_model},
                        {"claude_ollama_model", d.claude_ollama_model},
                        {"triage_model", d.triage_model},
                        {"vlm_backend", config::vlm_backend_name(d.vlm_backend)},
                        {"vlm_model", d.vlm_model},
                        {"whisper_model", d.whisper_model}}
      .dump();
}

std::string whisper_status_reply(std::string_view model, bool ready, std::uint64_t bytes_present,
                                 std::optional<std::uint64_t> bytes_expected) {
  nlohmann::json reply{{"bytes_present", bytes_present}, {"model", model}, {"ok", true}, {"ready", ready}};
  reply["bytes_expected"] = bytes_expected ? nlohmann::json(*bytes_expected) : nlohmann::json(nullptr);
  return reply.dump();
}

std::string config_load_failed_reply(std::string_view message) {
  return nlohmann::json{{"error", "config load failed: " + std::string(message)}, {"ok", false}}.dump();
}

}  // namespace lumvale::daemon::detail
