#include "core-lib/daemon/daemon_loop.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <ctime>
#include <condition_variable>
#include <mutex>

#include "core-lib/daemon/daemon_state.h"
#include "core-lib/daemon/port_file.h"
#include "core-lib/services/registry_catch_up.h"
#include "core-lib/services/registry_index.h"
#include "core-lib/utils/folder_changes.h"

namespace lumvale::daemon {
namespace {

using Clock = std::chrono::steady_clock;

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string local_clock_text() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  std::array<char, 16> out{};
  std::strftime(out.data(), out.size(), "%H:%M:%S", &tm);
  return out.data();
}

bool changes_seen(const DaemonLoopOptions& options) {
  if (!options.watcher) return true;
  auto taken = utils::take_pending_folder_changes(*options.watcher);
  if (taken.overflowed) return true;
  for (const auto& path : taken.paths)
    if (is_relevant_media_change(path)) return true;
  return false;
}

}  // namespace

bool is_relevant_media_change(std::string_view path) {
  bool first = true;
  bool registry = false;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find_first_of("/\\", pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(pos, end - pos);
    pos = end + 1;
    if (component.empty()) continue;
    if (first) {
      registry = component == "Registry";
      first = false;
      if (!registry) return false;
      continue;
    }
    if (component == "photos" || component == "voice" || component == "media") return true;
  }
  return false;
}

bool should_run_incremental_update(bool watch_live, bool changed,
                                   std::optional<std::chrono::steady_clock::duration> since_last) {
  return !watch_live || changed || !since_last || *since_last >= std::chrono::seconds(3600);
}

void loop_incremental_update(DaemonState& state) {
  // The read side is held for the whole update: a new index handle waits for it.
  state.registry.read([&](const std::shared_ptr<services::RegistryIndex>& index) {
    if (!index) return;
    auto updated = services::run_incremental_update(*index, {});
    if (!updated) {
      print(fmt::format("[{}] Error: {}\n", local_clock_text(), updated.error().display()));
      return;
    }
    if (*updated == 0) return;
    print(fmt::format("[{}] Re-indexed {} files\n", local_clock_text(), *updated));
    state.emitter->emit("incremental-update", nlohmann::json{{"count", *updated}});
  });
}

void run_daemon_loop(DaemonState& state, std::uint16_t bound_port, const DaemonLoopOptions& options,
                     std::stop_token stop) {
  std::optional<Clock::time_point> last_update;
  auto next_tick = Clock::now();
  for (;;) {
    // Sleeps to the tick without waking in between (an idle daemon costs nothing);
    // a stop of the caller's token cuts the wait short. The watchers that set
    // stop_requested end the process themselves.
    {
      std::mutex mutex;
      std::condition_variable_any wake;
      std::unique_lock lock(mutex);
      wake.wait_until(lock, stop, next_tick, [] { return false; });
    }
    next_tick += options.period;
    if (state.stop_requested.load() || stop.stop_requested()) {
      remove_daemon_port_file(bound_port);
      return;
    }
    const bool changed = changes_seen(options);
    const auto now = Clock::now();
    std::optional<Clock::duration> since;
    if (last_update) since = now - *last_update;
    const bool run = should_run_incremental_update(utils::folder_watch_is_live(), changed, since);
    if (run) {
      last_update = now;
      loop_incremental_update(state);
    }
  }
}

}  // namespace lumvale::daemon
