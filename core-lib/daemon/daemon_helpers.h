// Small pieces of the daemon's start-up and shared state: the tie to the app's
// process named in LV_APP_PID, the process-wide copy of the HTTP port, the starting
// state of the live recording watcher, and the order the `tool` command lists tools in.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process_watch.h"

namespace lumvale::daemon {

// The app's process from LV_APP_PID (white space trimmed; an optional "+", digits only,
// at most 2^32 - 1), opened so that its end can be waited for; none when the variable
// is unset or malformed, or the process cannot be opened (gone, or id 0).
std::optional<platform::ProcessHandle> app_pid_from_env();

// How the tie is named in the start-up log line.
std::string_view app_process_label(const platform::ProcessHandle& handle);

// The daemon's HTTP port once chosen (0 until then), for the runtime watch and the
// release of the folder-keeper lease on the way out.
void set_runtime_watch_port(std::uint16_t port);
std::uint16_t runtime_watch_port();

// The live voice-memo recording watcher as it starts.
struct LiveRecordingState {
  std::string capture_folder;
  std::optional<std::string> active_recording;
  double last_offset = 0.0;  // seconds already cut into chunks
  double needed = 5.0;       // the least new audio for a new chunk
  double overlap = 1.0;      // how far a chunk reaches back before last_offset
};
LiveRecordingState live_recording_state();

// The order of the `tool` command's list: by the entries' "name" (a missing or
// non-string name is the empty text), comparing UTF-8 bytes as unsigned numbers.
bool tool_name_precedes(const nlohmann::json& first, const nlohmann::json& second);

}  // namespace lumvale::daemon
