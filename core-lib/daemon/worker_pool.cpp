#include "core-lib/daemon/worker_pool.h"

#include <pthread.h>

#include <exception>

#include "core/log.h"

namespace lumvale::daemon {

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::daemon::server");
  return l;
}

}  // namespace

WorkerPool::WorkerPool(std::size_t threads, std::string name) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this](std::stop_token stop) { run(stop); });
    // Thread names are at most 15 characters.
    ::pthread_setname_np(threads_.back().native_handle(), name.substr(0, 15).c_str());
  }
}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::shutdown() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  for (auto& t : threads_) t.request_stop();
  wake_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

bool WorkerPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

std::size_t WorkerPool::pending() const {
  std::lock_guard lock(mutex_);
  return jobs_.size() + running_;
}

void WorkerPool::run(std::stop_token stop) {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      // Jobs posted before the stop still run: each owes a connection its reply.
      wake_.wait(lock, stop, [&] { return !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      ++running_;
    }
    try {
      job();
    } catch (const std::exception& e) {
      LV_ERROR(logger(), "HTTP worker job failed: {}", e.what());
    } catch (...) {
      LV_ERROR(logger(), "HTTP worker job failed");
    }
    job = nullptr;
    std::lock_guard lock(mutex_);
    --running_;
  }
}

}  // namespace lumvale::daemon
