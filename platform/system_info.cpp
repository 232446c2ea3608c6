#include "platform/system_info.h"

#include <sys/resource.h>

#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace lumvale::platform {

std::optional<std::string> host_name() {
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
  std::string name(buffer, ::strnlen(buffer, sizeof buffer));
  if (name.empty()) return std::nullopt;
  return name;
}

std::uint64_t total_memory_bytes() {
  struct sysinfo info{};
  if (::sysinfo(&info) != 0) return 0;
  std::uint64_t unit = info.mem_unit ? info.mem_unit : 1;
  return static_cast<std::uint64_t>(info.totalram) * unit;
}

std::optional<std::chrono::system_clock::time_point> file_birth_time(const std::filesystem::path& path) {
  struct statx sx{};
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BTIME, &sx) != 0) return std::nullopt;
  if (!(sx.stx_mask & STATX_BTIME)) return std::nullopt;
  auto since_epoch = std::chrono::seconds(sx.stx_btime.tv_sec) + std::chrono::nanoseconds(sx.stx_btime.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

int current_pid() { return static_cast<int>(::getpid()); }

namespace {

std::atomic<FreeMemoryReleaser> releaser{nullptr};

}  // namespace

void release_free_memory() {
  if (const FreeMemoryReleaser own = releaser.load(std::memory_order_acquire)) own();
  else ::malloc_trim(0);
}

void set_free_memory_releaser(FreeMemoryReleaser own) { releaser.store(own, std::memory_order_release); }

std::uint64_t raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace lumvale::platform
