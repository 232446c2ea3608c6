// The daemon's start-up and run: what `lumvale_daemon daemon` hands over.
#pragma once

#include <cstdint>
#include <optional>

#include "core/error.h"

namespace lumvale::daemon {

struct DaemonOptions {
  // Index and generate entities once, then exit, instead of watching continuously.
  bool once = false;
  // 0: the edition's default port, falling back to one the system assigns when it is
  // busy; any other value binds exactly that port.
  std::uint16_t port = 0;
  // Run every pending migration with chosen defaults, then exit.
  bool force_migrate = false;
  // End after this many idle seconds (no jobs, no progress subscribers); none: never.
  std::optional<std::uint64_t> idle_shutdown;

  bool operator==(const DaemonOptions&) const = default;
};

// Runs the daemon until it is told to stop. Returns its error when start-up fails;
// the shutdown watchers may end the process themselves.
Result<void> run_daemon(const DaemonOptions& options);

}  // namespace lumvale::daemon
