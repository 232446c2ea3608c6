#include "platform/process_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <thread>

#include "core/log.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace lumvale::platform {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollInterval = std::chrono::milliseconds(100);

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::platform::process_watch");
  return l;
}

// The one-letter state from /proc/<pid>/stat: "pid (comm) S ...". The command name
// may itself hold spaces and parentheses, so the state follows the last ')'.
std::optional<char> process_state(int pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[512];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view text(buffer, static_cast<size_t>(n));
  auto close_paren = text.rfind(')');
  if (close_paren == std::string_view::npos || close_paren + 2 >= text.size()) return std::nullopt;
  return text[close_paren + 2];
}

int poll_timeout_ms(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

std::optional<Clock::time_point> deadline_after(std::chrono::milliseconds timeout) {
  if (timeout < std::chrono::milliseconds::zero()) timeout = std::chrono::milliseconds::zero();
  // Far-off deadlines would overflow the clock; treat them as none.
  if (timeout > std::chrono::hours(24 * 365)) return std::nullopt;
  return Clock::now() + timeout;
}

}  // namespace

bool process_is_running(int pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;  // ESRCH: gone
  auto state = process_state(pid);
  // 'Z' zombie, 'X' dead: ended. Without /proc, kill's answer stands.
  return !(state && (*state == 'Z' || *state == 'X'));
}

std::optional<ProcessHandle> ProcessHandle::open(int pid) {
  if (pid <= 0) return std::nullopt;
  long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u);
  if (fd >= 0) {
    // pidfd_open already sets close-on-exec.
    return ProcessHandle(pid, static_cast<int>(fd));
  }
  int err = errno;
  if (err == ESRCH || err == EINVAL) return std::nullopt;
  if (err == ENOSYS) {
    LV_DEBUG(logger(), "pidfd_open is not supported; watching process {} by polling", pid);
  } else {
    LV_WARN(logger(), "pidfd_open for process {} failed ({}); watching by polling",
            pid, std::error_code(err, std::generic_category()).message());
  }
  return open_polling(pid);
}

std::optional<ProcessHandle> ProcessHandle::open_polling(int pid) {
  if (pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH)) return std::nullopt;
  return ProcessHandle(pid, -1);
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : pid_(other.pid_), fd_(other.fd_), ended_(other.ended_) {
  other.pid_ = -1;
  other.fd_ = -1;
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    close_fd();
    pid_ = other.pid_;
    fd_ = other.fd_;
    ended_ = other.ended_;
    other.pid_ = -1;
    other.fd_ = -1;
  }
  return *this;
}

ProcessHandle::~ProcessHandle() { close_fd(); }

void ProcessHandle::close_fd() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool ProcessHandle::wait_for_exit(std::chrono::milliseconds timeout) {
  if (ended_) return true;
  auto deadline = deadline_after(timeout);
  ended_ = fd_ >= 0 ? wait_pidfd(deadline) : wait_polling(deadline);
  return ended_;
}

void ProcessHandle::wait_for_exit() {
  if (ended_) return;
  ended_ = fd_ >= 0 ? wait_pidfd(std::nullopt) : wait_polling(std::nullopt);
}

bool ProcessHandle::wait_pidfd(std::optional<Clock::time_point> deadline) {
  for (;;) {
    struct pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, poll_timeout_ms(deadline));
    if (rc > 0) return true;  // readable (or POLLHUP/POLLERR): the process has ended
    if (rc == 0) return false;
    if (errno != EINTR) {
      LV_WARN(logger(), "Waiting for process {} failed ({}); watching by polling", pid_,
              std::error_code(errno, std::generic_category()).message());
      return wait_polling(deadline);
    }
  }
}

bool ProcessHandle::wait_polling(std::optional<Clock::time_point> deadline) {
  for (;;) {
    if (pid_ <= 0 || !process_is_running(pid_)) return true;
    auto now = Clock::now();
    if (deadline && now >= *deadline) return false;
    auto nap = deadline ? std::min<Clock::duration>(kPollInterval, *deadline - now) : kPollInterval;
    std::this_thread::sleep_for(nap);
  }
}

}  // namespace lumvale::platform
