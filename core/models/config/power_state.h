// The machine's current power state as a client last reported it: one process-wide
// value, `ac` until first written, kept only in memory. Nothing here weighs it
// against a ProcessingPolicy; the power-state route writes and reports it.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

namespace lumvale::config {

enum class PowerState : std::uint8_t {
  ac = 0,
  battery_high_power = 1,
  battery_auto_power = 2,
  battery_low_power = 3
};

// The process-wide cell, created holding `ac` on first use (safe under concurrent
// first calls). It is read and written with relaxed ordering: it orders nothing else.
std::atomic<std::uint8_t>& current_power_state();

// The stored state; a stored number outside 0..3 reads as battery_auto_power.
PowerState read_power_state();
void write_power_state(PowerState state);

// "ac", "battery_high_power", "battery_auto_power", "battery_low_power".
std::string_view power_state_name(PowerState state);
std::optional<PowerState> power_state_from_name(std::string_view name);

}  // namespace lumvale::config
