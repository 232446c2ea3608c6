#include "platform/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>
#include <system_error>

#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace lumvale::platform {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > (std::size_t{1} << 20)) break;  // a command line is never this long
  }
  ::close(fd);
  return out;
}

std::optional<fs::path> read_link(const std::string& path) {
  std::error_code ec;
  fs::path target = fs::read_symlink(path, ec);
  if (ec || target.empty()) return std::nullopt;
  return target;
}

template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

struct StatFields {
  char state = '?';
  std::uint64_t start_ticks = 0;
};

// /proc/<pid>/stat: "pid (comm) S ppid ...". The command name may itself hold spaces
// and parentheses, so the fields are counted from the last ')'. Start time is field 22.
std::optional<StatFields> read_stat(int pid) {
  auto text = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  const auto close_paren = text->rfind(')');
  if (close_paren == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(close_paren + 1);
  StatFields out;
  int field = 2;  // the field just consumed: comm
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const auto space = rest.find(' ');
    const std::string_view value = rest.substr(0, space);
    ++field;
    if (field == 3 && !value.empty()) out.state = value.front();
    if (field == 22) {
      auto ticks = parse_number<std::uint64_t>(value);
      if (!ticks) return std::nullopt;
      out.start_ticks = *ticks;
      return out;
    }
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return std::nullopt;
}

std::optional<double> uptime_seconds() {
  auto text = read_small_file("/proc/uptime");
  if (!text) return std::nullopt;
  // "12345.67 54321.00": seconds since boot, then idle time.
  const std::string_view first = std::string_view(*text).substr(0, text->find(' '));
  double seconds = 0;
  auto [ptr, ec] = std::from_chars(first.data(), first.data() + first.size(), seconds);
  if (ec != std::errc()) return std::nullopt;
  return seconds;
}

std::optional<ProcessInfo> read_process_with(int pid, std::optional<double> uptime, long ticks_per_second) {
  auto stat = read_stat(pid);
  if (!stat || stat->state == 'Z' || stat->state == 'X') return std::nullopt;
  const std::string base = "/proc/" + std::to_string(pid);
  ProcessInfo info;
  info.pid = pid;
  info.start_ticks = stat->start_ticks;
  info.executable = read_link(base + "/exe");
  info.working_folder = read_link(base + "/cwd");
  if (auto cmdline = read_small_file(base + "/cmdline")) {
    std::string_view rest = *cmdline;
    while (!rest.empty()) {
      const auto nul = rest.find('\0');
      info.args.emplace_back(rest.substr(0, nul));
      if (nul == std::string_view::npos) break;
      rest.remove_prefix(nul + 1);
    }
  }
  if (uptime && ticks_per_second > 0) {
    const double started = static_cast<double>(stat->start_ticks) / static_cast<double>(ticks_per_second);
    if (*uptime > started) info.running_seconds = static_cast<std::uint64_t>(*uptime - started);
  }
  return info;
}

}  // namespace

std::vector<ProcessInfo> process_snapshot() {
  std::vector<ProcessInfo> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  const auto uptime = uptime_seconds();
  const long ticks = ::sysconf(_SC_CLK_TCK);
  while (const dirent* entry = ::readdir(dir)) {
    auto pid = parse_number<int>(entry->d_name);
    if (!pid || *pid <= 0) continue;
    if (auto info = read_process_with(*pid, uptime, ticks)) out.push_back(std::move(*info));
  }
  ::closedir(dir);
  return out;
}

std::optional<ProcessInfo> read_process(int pid) {
  if (pid <= 0) return std::nullopt;
  return read_process_with(pid, uptime_seconds(), ::sysconf(_SC_CLK_TCK));
}

std::optional<std::uint64_t> process_start_ticks(int pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = read_stat(pid);
  if (!stat) return std::nullopt;
  return stat->start_ticks;
}

Result<void> send_signal(const ProcessHandle& process, int signal, std::optional<std::uint64_t> start_ticks) {
  if (process.fd() >= 0) {
    if (::syscall(SYS_pidfd_send_signal, process.fd(), signal, nullptr, 0u) != 0)
      return fail(Error::from_errno(errno, "pidfd_send_signal"));
    return {};
  }
  // No pidfd: make sure the pid still names the process it was opened on.
  if (!start_ticks || process_start_ticks(process.pid()) != start_ticks)
    return fail(Error::from_errno(ESRCH, "the process has gone"));
  if (::kill(process.pid(), signal) != 0) return fail(Error::from_errno(errno, "kill"));
  return {};
}

}  // namespace lumvale::platform
