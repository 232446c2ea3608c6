// The daemon's minute loop: keeps the registry index in step with the vault and ends
// the daemon's run when a stop is requested.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

namespace lumvale::utils {
struct PendingFolderChanges;
}

namespace lumvale::daemon {

struct DaemonState;

// A changed path (relative to the watched folder) that concerns the index: its first
// component is "Registry" and some component is exactly "photos", "voice" or "media".
bool is_relevant_media_change(std::string_view path);

// Whether a pass updates: always without a live folder watch, on seen changes, on the
// first pass, and at least once an hour.
bool should_run_incremental_update(bool watch_live, bool changed,
                                   std::optional<std::chrono::steady_clock::duration> since_last);

struct DaemonLoopOptions {
  std::chrono::milliseconds period{60'000};
  // The registry folder's watcher, when one runs; without it every pass counts as
  // having seen changes.
  std::shared_ptr<utils::PendingFolderChanges> watcher;
};

// Runs passes until `state.stop_requested` (then removes the port file when it still
// names `bound_port` and returns) or `stop` is requested. The first pass runs at once;
// passes that fell due during a long one run back to back.
void run_daemon_loop(DaemonState& state, std::uint16_t bound_port, const DaemonLoopOptions& options,
                     std::stop_token stop = {});

// One pass's update of the open index: re-indexed files go to the console and the bus
// ("incremental-update" {"count": n}); an error is printed and nothing more.
void loop_incremental_update(DaemonState& state);

}  // namespace lumvale::daemon
