// A fixed set of threads that run the HTTP transport's blocking work (route handlers)
// so that the threads serving connections never wait on it. Jobs run in the order
// posted; posting never blocks.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumvale::daemon {

class WorkerPool {
 public:
  // Starts `threads` threads (at least one), named `name`.
  WorkerPool(std::size_t threads, std::string name);
  // As shutdown().
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // A job that throws is logged and dropped; the thread goes on. False (and the job
  // dropped) once shutdown has begun.
  [[nodiscard]] bool post(std::function<void()> job);

  // Refuses new jobs, runs those already posted, then joins the threads. Idempotent.
  void shutdown();

  // Jobs posted and not yet finished.
  std::size_t pending() const;

 private:
  void run(std::stop_token stop);

  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<std::function<void()>> jobs_;
  std::size_t running_ = 0;
  bool closed_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace lumvale::daemon
