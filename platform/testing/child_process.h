// Test helper: a child process that idles until it is killed, standing in for
// another program whose end is being watched. Killed and reaped on destruction.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace lumvale::platform::testing {

class ChildProcess {
 public:
  // The child only calls async-signal-safe functions, so forking a threaded test
  // program is safe. Its dispositions are reset so an inherited handler can't
  // answer a signal meant for the child.
  ChildProcess() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::signal(SIGINT, SIG_DFL);
      ::signal(SIGHUP, SIG_DFL);
      ::signal(SIGTERM, SIG_DFL);
      for (;;) ::pause();
    }
  }
  ~ChildProcess() {
    kill();
    reap();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  void kill() {
    if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
  }
  // Waits until the child has ended but leaves it a zombie.
  void wait_until_zombie() {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
  }
  void reap() {
    if (pid_ <= 0 || reaped_) return;
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace lumvale::platform::testing
