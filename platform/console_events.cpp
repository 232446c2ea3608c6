#include "platform/console_events.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <thread>

#include "core/log.h"

namespace lumvale::platform {
namespace {

constexpr std::array<int, 3> kSignals = {SIGINT, SIGHUP, SIGTERM};

// State the signal handler reads. Lock-free atomics are async-signal-safe.
std::atomic<bool> g_listener_active{false};
std::atomic<int> g_write_fd{-1};
// Handlers running right now; stop() waits for them before closing the pipe, so a
// late handler can never write into a descriptor number that has been reused.
std::atomic<int> g_handlers_running{0};

static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::platform::console_events");
  return l;
}

extern "C" void on_console_signal(int signal_number) {
  int saved_errno = errno;
  g_handlers_running.fetch_add(1);
  int fd = g_write_fd.load();
  if (fd >= 0) {
    unsigned char byte = static_cast<unsigned char>(signal_number);
    // A full pipe drops the event: plenty are already waiting.
    ssize_t ignored = ::write(fd, &byte, 1);
    (void)ignored;
  }
  g_handlers_running.fetch_sub(1);
  errno = saved_errno;
}

void restore_handlers(const std::array<struct sigaction, 3>& previous, size_t count) {
  for (size_t i = 0; i < count; ++i) ::sigaction(kSignals[i], &previous[i], nullptr);
}

}  // namespace

std::string_view console_event_name(ConsoleEvent event) {
  switch (event) {
    case ConsoleEvent::ctrl_c: return "CTRL_C";
    case ConsoleEvent::ctrl_close: return "CTRL_CLOSE";
    case ConsoleEvent::ctrl_shutdown: return "CTRL_SHUTDOWN";
    case ConsoleEvent::ctrl_logoff: return "CTRL_LOGOFF";
  }
  return "CTRL_UNKNOWN";
}

std::optional<ConsoleEvent> console_event_from_signal(int signal_number) {
  switch (signal_number) {
    case SIGINT: return ConsoleEvent::ctrl_c;
    case SIGHUP: return ConsoleEvent::ctrl_close;
    case SIGTERM: return ConsoleEvent::ctrl_shutdown;
    default: return std::nullopt;
  }
}

Result<ConsoleEventListener> ConsoleEventListener::start() {
  bool expected = false;
  if (!g_listener_active.compare_exchange_strong(expected, true))
    return fail("Console event listener is already active in this process");

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    int err = errno;
    g_listener_active.store(false);
    return fail(Error::from_errno(err, "Failed to create the console event pipe"));
  }

  ConsoleEventListener listener;
  listener.read_fd_ = fds[0];
  listener.write_fd_ = fds[1];
  g_write_fd.store(fds[1]);

  struct sigaction action{};
  action.sa_handler = &on_console_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int s : kSignals) sigaddset(&action.sa_mask, s);  // handlers never nest

  for (size_t i = 0; i < kSignals.size(); ++i) {
    if (::sigaction(kSignals[i], &action, &listener.previous_[i]) != 0) {
      int err = errno;
      restore_handlers(listener.previous_, i);
      g_write_fd.store(-1);
      ::close(fds[0]);
      ::close(fds[1]);
      listener.read_fd_ = listener.write_fd_ = -1;
      g_listener_active.store(false);
      return fail(Error::from_errno(err, "Failed to install a console signal handler"));
    }
  }
  listener.active_ = true;
  // A program that blocked these signals early (block_console_signals) kept any that
  // arrived since pending; this thread takes them from now on, through the handlers.
  sigset_t console;
  sigemptyset(&console);
  for (int s : kSignals) sigaddset(&console, s);
  ::pthread_sigmask(SIG_UNBLOCK, &console, nullptr);
  LV_DEBUG(logger(), "Listening for console events");
  return listener;
}

void block_console_signals() {
  sigset_t console;
  sigemptyset(&console);
  for (int s : kSignals) sigaddset(&console, s);
  ::pthread_sigmask(SIG_BLOCK, &console, nullptr);
}

ConsoleEventListener::ConsoleEventListener(ConsoleEventListener&& other) noexcept
    : active_(other.active_), read_fd_(other.read_fd_), write_fd_(other.write_fd_), previous_(other.previous_) {
  other.active_ = false;
  other.read_fd_ = other.write_fd_ = -1;
}

ConsoleEventListener& ConsoleEventListener::operator=(ConsoleEventListener&& other) noexcept {
  if (this != &other) {
    stop();
    active_ = other.active_;
    read_fd_ = other.read_fd_;
    write_fd_ = other.write_fd_;
    previous_ = other.previous_;
    other.active_ = false;
    other.read_fd_ = other.write_fd_ = -1;
  }
  return *this;
}

ConsoleEventListener::~ConsoleEventListener() { stop(); }

void ConsoleEventListener::stop() {
  if (!active_) return;
  active_ = false;
  restore_handlers(previous_, kSignals.size());
  g_write_fd.store(-1);
  while (g_handlers_running.load() != 0) std::this_thread::yield();
  ::close(read_fd_);
  ::close(write_fd_);
  read_fd_ = write_fd_ = -1;
  g_listener_active.store(false);
  LV_DEBUG(logger(), "Stopped listening for console events");
}

std::optional<ConsoleEvent> ConsoleEventListener::take() {
  if (read_fd_ < 0) return std::nullopt;
  for (;;) {
    unsigned char byte = 0;
    ssize_t n = ::read(read_fd_, &byte, 1);
    if (n == 1) {
      if (auto event = console_event_from_signal(byte)) return event;
      continue;  // not one of ours: skip it
    }
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;  // EAGAIN: nothing pending
  }
}

std::optional<ConsoleEvent> ConsoleEventListener::wait(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  // Clamped so that "forever" (milliseconds::max()) can't overflow the clock.
  timeout = std::clamp<std::chrono::milliseconds>(timeout, std::chrono::milliseconds::zero(),
                                                  std::chrono::hours(24 * 365));
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto event = take()) return event;
    if (read_fd_ < 0) return std::nullopt;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    struct pollfd p{read_fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
    if (rc < 0 && errno != EINTR) return std::nullopt;
  }
}

}  // namespace lumvale::platform
