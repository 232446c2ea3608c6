#include "core-lib/daemon/one_per_vault.h"

#include <fmt/format.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.h"
#include "platform/known_folders.h"
#include "platform/process_table.h"
#include "platform/process_watch.h"

namespace lumvale::daemon {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kCheckInterval = std::chrono::milliseconds(250);

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::daemon::one_per_vault");
  return l;
}

// Component by component; a trailing separator or "." components make no difference.
bool same_path(const fs::path& a, const fs::path& b) {
  auto parts = [](const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& part : p.lexically_normal())
      if (!part.empty() && part != ".") out.push_back(part);
    return out;
  };
  return parts(a) == parts(b);
}

// "15s", or "300ms" for a wait that isn't whole seconds.
std::string compact_duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

struct Target {
  int pid;
  std::optional<std::uint64_t> start_ticks;
  platform::ProcessHandle handle;
};

}  // namespace

bool is_same_vault_daemon(const std::optional<fs::path>& executable, std::span<const std::string> args,
                          const std::optional<fs::path>& working_folder, const fs::path& own_executable,
                          const fs::path& agent_cwd) {
  if (!executable || !same_path(*executable, own_executable)) return false;
  if (args.size() < 2 || args[1] != "daemon") return false;
  return working_folder && same_path(*working_folder, agent_cwd);
}

std::size_t stop_other_vault_daemons(const fs::path& agent_cwd, std::chrono::milliseconds wait) {
  auto own = platform::current_executable();
  if (!own) return 0;
  return stop_other_vault_daemons_of(*own, agent_cwd, wait);
}

std::size_t stop_other_vault_daemons_of(const fs::path& own_executable, const fs::path& agent_cwd,
                                        std::chrono::milliseconds wait) {
  const int self = static_cast<int>(::getpid());
  std::vector<platform::ProcessInfo> candidates;
  for (auto& p : platform::process_snapshot()) {
    if (p.pid != self && is_same_vault_daemon(p.executable, p.args, p.working_folder, own_executable, agent_cwd))
      candidates.push_back(std::move(p));
  }
  if (candidates.empty()) return 0;

  std::vector<Target> targets;
  for (const auto& c : candidates) {
    // The handle pins the process; its start time proves it is still the one that was
    // recognised and not a newcomer that took over the pid after it ended.
    auto handle = platform::ProcessHandle::open(c.pid);
    if (!handle || platform::process_start_ticks(c.pid) != c.start_ticks || handle->wait_for_exit(std::chrono::milliseconds(0)))
      continue;  // gone already
    LV_WARN(logger(),
            "one daemon per vault: pid {} already serves this vault (started {} s ago); stopping it before this one "
            "starts",
            c.pid, c.running_seconds);
    (void)platform::send_signal(*handle, SIGTERM, c.start_ticks);  // a failure leaves it a survivor
    targets.push_back(Target{c.pid, c.start_ticks, std::move(*handle)});
  }

  const auto deadline = Clock::now() + wait;
  while (!targets.empty()) {
    std::this_thread::sleep_for(kCheckInterval);
    std::erase_if(targets, [](Target& t) { return t.handle.wait_for_exit(std::chrono::milliseconds(0)); });
    if (targets.empty()) break;
    if (Clock::now() >= deadline) {
      for (auto& t : targets) {
        LV_WARN(logger(), "one daemon per vault: pid {} did not stop within {}; forcing it", t.pid,
                compact_duration(wait));
        (void)platform::send_signal(t.handle, SIGKILL, t.start_ticks);
      }
      break;
    }
  }
  return candidates.size();
}

Result<StartupLock> acquire_startup_lock(const fs::path& vault_state_folder) {
  std::error_code ec;
  fs::create_directories(vault_state_folder, ec);
  if (ec) return fail(Error::from_code(ec, "Failed to create the vault state folder " + vault_state_folder.string()));
  LV_ASSIGN_OR_RETURN(auto lock, platform::FileLock::lock_exclusive(vault_state_folder / kStartupLockFileName),
                      "Failed to take the vault's start-up lock");
  return StartupLock(std::move(lock));
}

bool port_file_written_since(const fs::path& port_file, fs::file_time_type since) {
  std::error_code ec;
  const fs::file_time_type written = fs::last_write_time(port_file, ec);
  return !ec && written >= since;
}

std::optional<fs::file_time_type> own_process_start_time() {
  const auto ticks = platform::process_start_ticks(static_cast<int>(::getpid()));
  const long hz = ::sysconf(_SC_CLK_TCK);
  timespec boot{};
  if (!ticks || hz <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return std::nullopt;
  // The start is counted from boot: it lies (time since boot - start) before now.
  const auto now = std::chrono::system_clock::now();
  const auto since_boot = std::chrono::seconds(boot.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec);
  const auto start_after_boot = std::chrono::nanoseconds(static_cast<std::int64_t>(*ticks) * (1'000'000'000 / hz));
  if (start_after_boot > since_boot) return std::nullopt;
  const auto started = now - std::chrono::duration_cast<std::chrono::system_clock::duration>(since_boot - start_after_boot);
  return std::chrono::file_clock::from_sys(started);
}

}  // namespace lumvale::daemon
