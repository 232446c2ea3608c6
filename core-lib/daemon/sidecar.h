// Finding this vault's daemon from another process of the program, and starting a
// short-lived one when none answers. A daemon announces itself in "daemon.port" in the
// vault's state folder; a client asks that port for GET /status on 127.0.0.1 and
// accepts the daemon only when its reply names the same vault root as the client's own
// configuration.
//
// The look-ups never fail: an unreadable file, a configuration that does not load, a
// refused connection, a time-out, an error status or a malformed reply all give an
// empty result (or false), so the caller can go on to its next way of reaching a
// daemon. Only a daemon of another vault is logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core-lib/daemon/daemon_status.h"
#include "core/error.h"

namespace lumvale::daemon {

// Every daemon address; a client never talks to another host.
inline constexpr std::string_view kLoopbackHost = "127.0.0.1";
// Longest wait of one probe, connection and whole body included.
inline constexpr std::chrono::seconds kProbeTimeout{5};

// The port in this vault's "daemon.port"; none when the file is missing, unreadable
// or holds no port. 0 is returned as it is (and no daemon answers there).
std::optional<std::uint16_t> read_daemon_port_file();

// GET http://127.0.0.1:<port>/status within kProbeTimeout. The reply's record when it
// answers 2xx with a readable DaemonStatus that serves this process's vault (by
// same_vault_root); otherwise none. A daemon of another vault is logged as a warning.
std::optional<DaemonStatus> probe_vault_daemon(std::uint16_t port);

struct FoundDaemon {
  std::uint16_t port = 0;
  DaemonStatus status;
};

// The port file's daemon, when it answers for this vault. A stale port file is left
// in place: removing it is the caller's decision.
std::optional<FoundDaemon> find_vault_daemon();

// This process's vault root: `lumvale_path` of its configuration; none when the
// configuration does not load or the field is empty.
std::optional<std::string> configured_vault_root();

// Whether a daemon reporting `daemon_root` serves the vault `own_root`. Never without
// an own root; always when the daemon reports none; otherwise the texts compared byte
// for byte after every trailing '/' is removed (letter case, backslashes and relative
// parts count as differences).
bool same_vault_root(const std::optional<std::string>& daemon_root,
                     const std::optional<std::string>& own_root);

// The installed app bundle ("<display name>.app" below "/Applications", then below
// "Applications" in the home folder): the first that exists.
std::optional<std::filesystem::path> installed_app_bundle_path();

// Whether opening the installed app would bring up a daemon for this vault: never
// when LV_CONFIG_DIR is present (with any value), else when the bundle exists.
bool can_launch_installed_app();

// How spawn_ephemeral_daemon starts and waits; the defaults are the command line's.
struct SpawnOptions {
  // The program to start; none: this program's own executable (find_daemon_binary).
  std::optional<std::filesystem::path> executable;
  std::chrono::milliseconds readiness_deadline{std::chrono::seconds(30)};
  std::chrono::milliseconds poll_interval{200};
};

// The running program's own file. Errors: "Failed to get current executable path"
// (above the platform's error), "Could not find daemon binary".
Result<std::filesystem::path> find_daemon_binary();

// Starts `<executable> daemon --port 0 [--idle-shutdown N]` detached (standard streams
// on /dev/null, own session, so it outlives this command and a Ctrl+C here), after
// removing a port file whose daemon does not answer for this vault, then waits until
// the port file names a port where this vault's daemon answers. The child is not
// waited for: it ends by its own idle shutdown. Errors carry "Failed to spawn daemon"
// above "Could not find daemon binary", "Failed to get current executable path",
// "Failed to spawn daemon process" or "Daemon failed to start within N seconds".
Result<std::uint16_t> spawn_ephemeral_daemon(std::optional<std::uint64_t> idle_shutdown,
                                             const SpawnOptions& options = {});

}  // namespace lumvale::daemon
