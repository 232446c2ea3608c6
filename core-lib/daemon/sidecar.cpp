#include "core-lib/daemon/sidecar.h"

#include <fmt/format.h>
#include <httplib.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "core-lib/daemon/port_file.h"
#include "core-lib/daemon/status_reading.h"
#include "core-lib/services/config_service.h"
#include "core-lib/utils/paths.h"
#include "core/log.h"
#include "core/text/unicode.h"
#include "core/yaml/scalar.h"
#include "platform/known_folders.h"
#include "platform/process.h"

namespace lumvale::daemon {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::daemon::sidecar");
  return l;
}

std::string debug_optional(const std::optional<std::string>& text) {
  return text ? fmt::format("Some({})", yaml::debug_quoted(*text)) : std::string("None");
}

std::string debug_optional(const std::optional<std::uint64_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

}  // namespace

std::optional<std::uint16_t> read_daemon_port_file() { return read_port_file(daemon_port_file_path()); }

std::optional<DaemonStatus> probe_vault_daemon(std::uint16_t port) {
  std::optional<DaemonStatus> status;
  try {
    httplib::Client client{std::string(kLoopbackHost), port};
    const auto seconds = static_cast<time_t>(kProbeTimeout.count());
    client.set_connection_timeout(seconds, 0);
    client.set_read_timeout(seconds, 0);
    client.set_write_timeout(seconds, 0);
    // The read time-out applies per read; the whole exchange is bounded as well, so a
    // daemon that trickles its reply is not waited for past the time-out.
    const auto deadline = Clock::now() + kProbeTimeout;
    std::string body;
    bool good_status = false;
    auto reply = client.Get(
        "/status",
        [&](const httplib::Response& response) {
          good_status = response.status >= 200 && response.status < 300;
          return good_status;
        },
        [&](const char* data, std::size_t size) {
          body.append(data, size);
          return Clock::now() < deadline;
        });
    if (!reply || !good_status) return std::nullopt;
    auto parsed = parse_daemon_status(body);
    if (!parsed) return std::nullopt;
    status = std::move(*parsed);
  } catch (const std::exception&) {
    return std::nullopt;
  }

  const std::optional<std::string> own_root = configured_vault_root();
  if (!same_vault_root(status->vault_path, own_root)) {
    LV_WARN(
        logger(),
        "Daemon on port {} serves {}, not this process's vault {} (another macOS account's app, or another "
        "vault) — not using it",
        port, debug_optional(status->vault_path), debug_optional(own_root));
    return std::nullopt;
  }
  return status;
}

std::optional<FoundDaemon> find_vault_daemon() {
  const auto port = read_daemon_port_file();
  if (!port) return std::nullopt;
  auto status = probe_vault_daemon(*port);
  if (!status) return std::nullopt;
  return FoundDaemon{*port, std::move(*status)};
}

std::optional<std::string> configured_vault_root() {
  auto config = services::load_app_config();
  if (!config || config->lumvale_path.empty()) return std::nullopt;
  return config->lumvale_path;
}

bool same_vault_root(const std::optional<std::string>& daemon_root,
                     const std::optional<std::string>& own_root) {
  if (!own_root) return false;
  if (!daemon_root) return true;
  auto trimmed = [](std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
  };
  return trimmed(*daemon_root) == trimmed(*own_root);
}

std::optional<fs::path> installed_app_bundle_path() {
  const std::string bundle = utils::app_display_name() + ".app";
  std::vector<fs::path> candidates{fs::path("/Applications") / bundle};
  if (auto home = platform::profile_folder()) candidates.push_back(*home / "Applications" / bundle);
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

bool can_launch_installed_app() {
  if (std::getenv("LV_CONFIG_DIR") != nullptr) return false;
  return installed_app_bundle_path().has_value();
}

Result<fs::path> find_daemon_binary() {
  auto exe = platform::current_executable();
  if (!exe)
    return fail(
        Error("/proc/self/exe could not be read").add_context("Failed to get current executable path"));
  std::error_code ec;
  if (!fs::exists(*exe, ec)) return fail("Could not find daemon binary");
  return *exe;
}

Result<std::uint16_t> spawn_ephemeral_daemon(std::optional<std::uint64_t> idle_shutdown,
                                             const SpawnOptions& options) {
  auto spawn = [&]() -> Result<std::uint16_t> {
    fs::path program;
    if (options.executable) {
      program = *options.executable;
    } else {
      LV_ASSIGN_OR_RETURN(program, find_daemon_binary(), "");
    }

    // A port file whose daemon does not answer for this vault would only mislead the
    // readiness wait below.
    if (const auto stale = read_daemon_port_file(); stale && !probe_vault_daemon(*stale)) {
      LV_INFO(logger(), "Removing port file naming port {} (not responding, or not this vault's daemon)",
              *stale);
      remove_daemon_port_file(*stale);
    }

    LV_INFO(logger(), "Spawning daemon: {} daemon --port 0 (idle_shutdown={})", text::path_text(program),
            debug_optional(idle_shutdown));
    std::vector<std::string> args{"daemon", "--port", "0"};
    if (idle_shutdown) {
      args.emplace_back("--idle-shutdown");
      args.push_back(std::to_string(*idle_shutdown));
    }
    LV_RETURN_IF_ERROR(platform::start_detached(program, args), "Failed to spawn daemon process");

    const auto started = Clock::now();
    while (true) {
      if (Clock::now() - started > options.readiness_deadline)
        return fail(fmt::format(
            "Daemon failed to start within {} seconds",
            std::chrono::duration_cast<std::chrono::seconds>(options.readiness_deadline).count()));
      if (const auto port = read_daemon_port_file(); port && probe_vault_daemon(*port)) {
        LV_INFO(logger(), "Daemon is ready on port {}", *port);
        return *port;
      }
      std::this_thread::sleep_for(options.poll_interval);
    }
  };
  auto port = spawn();
  if (!port) return std::unexpected(std::move(port.error()).add_context("Failed to spawn daemon"));
  return port;
}

}  // namespace lumvale::daemon
