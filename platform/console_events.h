// Console control events, the Linux way: the signals a terminal, a session manager or
// `kill` send to ask a program to end, turned into events a thread can wait for.
//   SIGINT  -> ctrl_c         (Ctrl+C in the terminal)
//   SIGHUP  -> ctrl_close     (the terminal went away)
//   SIGTERM -> ctrl_shutdown  (the system or a service manager asks us to stop)
// Nothing maps to ctrl_logoff here; the value exists so the events read the same on
// every platform.
#pragma once

#include <signal.h>

#include <array>
#include <chrono>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace lumvale::platform {

enum class ConsoleEvent { ctrl_c, ctrl_close, ctrl_shutdown, ctrl_logoff };

// "CTRL_C", "CTRL_CLOSE", "CTRL_SHUTDOWN", "CTRL_LOGOFF".
std::string_view console_event_name(ConsoleEvent event);

// The event a signal stands for; none for other signals.
std::optional<ConsoleEvent> console_event_from_signal(int signal_number);

// While a listener is active, SIGINT, SIGHUP and SIGTERM no longer end the process:
// each is queued as an event (a byte in a close-on-exec, non-blocking self-pipe whose
// read end is fd()). Stopping the listener puts back the handlers that were there
// before, so a signal arriving with no listener active gets its old disposition.
// Only one listener may be active in a process at a time. Move-only.
// Blocks SIGINT, SIGHUP and SIGTERM in the calling thread and every thread it starts
// later, so that one arriving before a listener exists waits instead of ending the
// process. Call it before any thread starts; the thread that starts a listener
// unblocks them for itself and receives them from then on.
void block_console_signals();

class ConsoleEventListener {
 public:
  // Installs the handlers; fails when another listener is active or the pipe or a
  // handler can't be set up (nothing is left installed then).
  static Result<ConsoleEventListener> start();

  ConsoleEventListener(ConsoleEventListener&& other) noexcept;
  ConsoleEventListener& operator=(ConsoleEventListener&& other) noexcept;
  ConsoleEventListener(const ConsoleEventListener&) = delete;
  ConsoleEventListener& operator=(const ConsoleEventListener&) = delete;
  ~ConsoleEventListener();

  // Restores the previous handlers and drops the events not taken yet. Idempotent.
  void stop();
  bool active() const { return active_; }

  // Readable while an event is pending; -1 once stopped.
  int fd() const { return read_fd_; }

  // The oldest pending event, without waiting.
  std::optional<ConsoleEvent> take();
  // The oldest pending event, waiting up to `timeout` for one.
  std::optional<ConsoleEvent> wait(std::chrono::milliseconds timeout);

 private:
  ConsoleEventListener() = default;

  bool active_ = false;
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::array<struct sigaction, 3> previous_{};
};

}  // namespace lumvale::platform
