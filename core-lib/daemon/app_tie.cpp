#include "core-lib/daemon/app_tie.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "core/log.h"

namespace lumvale::daemon {
namespace {

using platform::ConsoleEvent;
using platform::ConsoleEventListener;
using namespace std::chrono_literals;

// How often a handle without a pidfd is looked at.
constexpr auto kPollingInterval = 100ms;

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::daemon::app_tie");
  return l;
}

// The listener outlives a single wait (see the header). Each wait holds a reference,
// so a listener released while someone still polls its descriptor stays open until
// that wait ends.
std::mutex g_listener_mutex;
std::shared_ptr<ConsoleEventListener> g_listener;

std::shared_ptr<ConsoleEventListener> console_listener() {
  std::lock_guard lock(g_listener_mutex);
  if (!g_listener) {
    auto started = ConsoleEventListener::start();
    if (!started) {
      LV_WARN(logger(), "Console events will not end the daemon: {}", started.error().display());
      return nullptr;
    }
    g_listener = std::make_shared<ConsoleEventListener>(std::move(*started));
  }
  return g_listener;
}

// Drops the shared reference; the listener stops when the last holder lets go.
void forget_listener(const std::shared_ptr<ConsoleEventListener>& listener) {
  std::lock_guard lock(g_listener_mutex);
  if (g_listener == listener) g_listener.reset();
}

// An eventfd that becomes readable when stop is requested, so poll() wakes for it.
class StopWaker {
 public:
  explicit StopWaker(std::stop_token stop) {
    if (!stop.stop_possible()) return;
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) {
      LV_WARN(logger(), "eventfd failed ({}); stop requests are noticed by polling",
              std::error_code(errno, std::generic_category()).message());
      return;
    }
    callback_.emplace(std::move(stop), [fd = fd_] {
      std::uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
  }
  ~StopWaker() {
    callback_.reset();  // no callback may write once the descriptor is closed
    if (fd_ >= 0) ::close(fd_);
  }
  StopWaker(const StopWaker&) = delete;
  StopWaker& operator=(const StopWaker&) = delete;

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::optional<std::stop_callback<std::function<void()>>> callback_;
};

}  // namespace

std::optional<TieEnd> await_console_close(platform::ProcessHandle app, std::stop_token stop) {
  const int app_pid = app.pid();
  const bool polling_app = app.fd() < 0;
  StopWaker waker(stop);
  std::shared_ptr<ConsoleEventListener> console = console_listener();
  std::minstd_rand random(std::random_device{}());

  for (;;) {
    if (stop.stop_requested()) return std::nullopt;

    pollfd fds[3];
    nfds_t count = 0;
    int app_slot = -1, console_slot = -1;
    if (!polling_app) {
      app_slot = static_cast<int>(count);
      fds[count++] = {app.fd(), POLLIN, 0};
    }
    if (console) {
      console_slot = static_cast<int>(count);
      fds[count++] = {console->fd(), POLLIN, 0};
    }
    if (waker.fd() >= 0) fds[count++] = {waker.fd(), POLLIN, 0};
    // Something must be polled with a time-out when a side can't wake us.
    bool needs_timeout = polling_app || (stop.stop_possible() && waker.fd() < 0);
    int timeout_ms = needs_timeout ? static_cast<int>(kPollingInterval.count()) : -1;

    int rc = ::poll(fds, count, timeout_ms);
    if (rc < 0 && errno != EINTR) {
      LV_WARN(logger(), "Waiting for the app failed ({}); retrying",
              std::error_code(errno, std::generic_category()).message());
      std::this_thread::sleep_for(kPollingInterval);
      continue;
    }
    if (stop.stop_requested()) return std::nullopt;
    if (rc <= 0 && !polling_app) continue;

    bool app_ready = polling_app ? app.wait_for_exit(0ms) : fds[app_slot].revents != 0;
    bool console_ready = console_slot >= 0 && fds[console_slot].revents != 0;

    // Neither side has priority: look at them starting from a random one.
    const unsigned first = random() % 2;
    for (unsigned k = 0; k < 2; ++k) {
      if ((first + k) % 2 == 0) {
        if (!app_ready) continue;
        LV_INFO(logger(), "The app (pid {}) has ended", app_pid);
        return AppGone{};
      }
      if (!console_ready) continue;
      if (auto event = console->take()) {
        LV_INFO(logger(), "Console event {} received", platform::console_event_name(*event));
        forget_listener(console);
        console.reset();  // the last holder stops it: the old handlers are back
        return *event;
      }
    }
  }
}

std::string_view tie_end_name(const TieEnd& end) {
  if (const auto* event = std::get_if<ConsoleEvent>(&end)) return platform::console_event_name(*event);
  return "APP_GONE";
}

void release_console_listener() {
  std::shared_ptr<ConsoleEventListener> listener;
  {
    std::lock_guard lock(g_listener_mutex);
    listener = std::move(g_listener);
  }
  // Destroyed here, outside the lock, unless a wait still holds it.
}

}  // namespace lumvale::daemon
