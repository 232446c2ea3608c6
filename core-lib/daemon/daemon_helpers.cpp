#include "core-lib/daemon/daemon_helpers.h"

#include <atomic>
#include <cstdlib>

#include "core/text/unicode.h"

namespace lumvale::daemon {

namespace {

std::atomic<std::uint16_t> g_runtime_watch_port{0};

constexpr std::string_view kCaptureFolder =
    "/Library/Group Containers/group.com.apple.VoiceMemos.shared/Recordings/Capture";

}  // namespace

std::optional<platform::ProcessHandle> app_pid_from_env() {
  const char* raw = std::getenv("LV_APP_PID");
  if (!raw || !text::is_valid_utf8(raw)) return std::nullopt;
  std::string_view digits = text::trim_white_space(raw);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
    if (pid > UINT32_MAX) return std::nullopt;
  }
  if (pid == 0 || pid > static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;  // no such pid on Linux
  return platform::ProcessHandle::open(static_cast<int>(pid));
}

std::string_view app_process_label(const platform::ProcessHandle&) { return "the app's process handle"; }

void set_runtime_watch_port(std::uint16_t port) { g_runtime_watch_port.store(port, std::memory_order_relaxed); }
std::uint16_t runtime_watch_port() { return g_runtime_watch_port.load(std::memory_order_relaxed); }

LiveRecordingState live_recording_state() {
  LiveRecordingState state;
  const char* home = std::getenv("HOME");
  std::string base = home && text::is_valid_utf8(home) ? home : "";
  state.capture_folder = base + std::string(kCaptureFolder);
  return state;
}

}  // namespace lumvale::daemon
