// Watching another process end: a quick "is it running" check, and a handle that
// waits for the end without polling (a pidfd) where the kernel offers one.
#pragma once

#include <chrono>
#include <optional>

namespace lumvale::platform {

// True while `pid` names a live process. A zombie (ended, not yet reaped) counts as
// ended; so does a pid <= 0. A process owned by another user still counts as running.
bool process_is_running(int pid);

// Owns a pidfd for one process, closed when the handle is destroyed. Move-only.
class ProcessHandle {
 public:
  // A handle on `pid`; none when no such process exists (it has already been reaped)
  // or pid <= 0. Where the kernel has no pidfds, the handle watches by polling
  // process_is_running every 100 ms instead.
  static std::optional<ProcessHandle> open(int pid);
  // A handle that always watches by polling; what open() falls back to.
  static std::optional<ProcessHandle> open_polling(int pid);

  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  int pid() const { return pid_; }
  // The pidfd, readable once the process has ended; -1 when watching by polling.
  int fd() const { return fd_; }

  // True once the process has ended (a zombie child of ours has ended too); false when
  // it is still running after `timeout`. A zero time-out only looks.
  bool wait_for_exit(std::chrono::milliseconds timeout);
  // Waits as long as it takes.
  void wait_for_exit();

 private:
  ProcessHandle(int pid, int fd) : pid_(pid), fd_(fd) {}
  bool wait_polling(std::optional<std::chrono::steady_clock::time_point> deadline);
  bool wait_pidfd(std::optional<std::chrono::steady_clock::time_point> deadline);
  void close_fd();

  int pid_ = -1;
  int fd_ = -1;
  bool ended_ = false;
};

}  // namespace lumvale::platform
