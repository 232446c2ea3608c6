// Running blocking work from the daemon's tasks. The daemon has no async runtime:
// its workers are plain threads that may block, so blocking work is a plain call on
// the calling thread. These wrappers mark the places that block, so that the cost
// stays visible where it is paid.
#pragma once

#include <future>
#include <utility>

namespace lumvale::utils {

// No thread of this process runs an async scheduler that blocking could stall.
constexpr bool in_multi_thread_runtime() { return false; }

// Runs `work` on the calling thread and returns its result.
template <class Work>
decltype(auto) run_blocking(Work&& work) {
  return std::forward<Work>(work)();
}

// Waits for `future` on the calling thread and returns its value.
template <class T>
T run_future_blocking(std::future<T> future) {
  return future.get();
}

}  // namespace lumvale::utils
