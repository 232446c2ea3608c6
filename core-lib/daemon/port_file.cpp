#include "core-lib/daemon/port_file.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "core-lib/utils/atomic_write.h"
#include "core-lib/utils/paths.h"
#include "core/log.h"
#include "core/text/unicode.h"

namespace lumvale::daemon {
namespace fs = std::filesystem;

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::daemon::state");
  return l;
}

}  // namespace

fs::path daemon_port_file_path() { return utils::vault_cache_dir() / kDaemonPortFileName; }

Result<void> write_daemon_port_file(std::uint16_t port) {
  return write_port_file(daemon_port_file_path(), port);
}

Result<void> write_port_file(const fs::path& file, std::uint16_t port) {
  // A plain truncate-and-write would leave a moment in which clients find the file
  // empty and conclude that no daemon runs.
  return utils::atomic_write(file, fmt::format("{}", port), utils::FileAccess::owner_only);
}

std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  if (!text::is_valid_utf8(text)) return std::nullopt;
  std::string_view digits = text::trim_white_space(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> read_port_file(const fs::path& file) {
  // Plain reads: a stream would throw on a folder in the file's place.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ::close(fd);
    if (n < 0) return std::nullopt;
    break;
  }
  return parse_port_text(bytes);
}

void remove_daemon_port_file(std::uint16_t our_port) { remove_port_file(daemon_port_file_path(), our_port); }

void remove_port_file(const fs::path& file, std::uint16_t our_port) {
  if (auto named = read_port_file(file); named && *named != our_port) {
    LV_INFO(logger(),
            "Not removing daemon.port: it names port {} and we are {} — a newer daemon owns this vault",
            *named, our_port);
    return;
  }
  std::error_code ignored;
  fs::remove(file, ignored);
}

}  // namespace lumvale::daemon
