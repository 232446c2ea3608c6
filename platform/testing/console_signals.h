// Test helper for code that listens to the console signals: a harmless handler of the
// test's own stands in for the previous disposition (so a signal that slips past the
// code under test never ends the test program), and the originals come back afterwards.
#pragma once

#include <signal.h>

#include <atomic>
#include <iterator>

namespace lumvale::platform::testing {

inline constexpr int kConsoleSignals[] = {SIGINT, SIGHUP, SIGTERM};

// How often the stand-in handler ran.
inline std::atomic<int> g_previous_calls{0};
extern "C" inline void previous_handler(int) { g_previous_calls.fetch_add(1); }

using Handler = void (*)(int);
inline Handler current_handler(int signal_number) {
  struct sigaction sa {};
  ::sigaction(signal_number, nullptr, &sa);
  return sa.sa_handler;
}

// Installs previous_handler for the console signals; the destructor restores the originals.
class StandInHandlers {
 public:
  StandInHandlers() {
    struct sigaction mine {};
    mine.sa_handler = &previous_handler;
    sigemptyset(&mine.sa_mask);
    for (std::size_t i = 0; i < std::size(kConsoleSignals); ++i)
      ::sigaction(kConsoleSignals[i], &mine, &original_[i]);
    g_previous_calls = 0;
  }
  ~StandInHandlers() {
    for (std::size_t i = 0; i < std::size(kConsoleSignals); ++i)
      ::sigaction(kConsoleSignals[i], &original_[i], nullptr);
  }
  StandInHandlers(const StandInHandlers&) = delete;
  StandInHandlers& operator=(const StandInHandlers&) = delete;

 private:
  struct sigaction original_[std::size(kConsoleSignals)] {};
};

}  // namespace lumvale::platform::testing
