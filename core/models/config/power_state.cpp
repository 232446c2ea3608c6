#include "core/models/config/power_state.h"

#include <array>

namespace lumvale::config {

namespace {
constexpr std::array<std::string_view, 4> kNames = {"ac", "battery_high_power", "battery_auto_power",
                                                    "battery_low_power"};
}

std::atomic<std::uint8_t>& current_power_state() {
  static std::atomic<std::uint8_t> cell{static_cast<std::uint8_t>(PowerState::ac)};
  return cell;
}

PowerState read_power_state() {
  std::uint8_t v = current_power_state().load(std::memory_order_relaxed);
  return v < kNames.size() ? static_cast<PowerState>(v) : PowerState::battery_auto_power;
}

void write_power_state(PowerState state) {
  current_power_state().store(static_cast<std::uint8_t>(state), std::memory_order_relaxed);
}

std::string_view power_state_name(PowerState state) {
  auto i = static_cast<std::size_t>(state);
  return i < kNames.size() ? kNames[i] : kNames[static_cast<std::size_t>(PowerState::battery_auto_power)];
}

std::optional<PowerState> power_state_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return static_cast<PowerState>(i);
  return std::nullopt;
}

}  // namespace lumvale::config
