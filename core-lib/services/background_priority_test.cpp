#include "core-lib/services/background_priority.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <tbb/parallel_for.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

namespace lumvale::services {
namespace {

TEST(BackgroundPriority, pool_workers_run_lower_and_the_caller_keeps_its_priority) {
  const int caller_before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  lower_parallel_pool_priority();
  lower_parallel_pool_priority();  // idempotent

  std::mutex mutex;
  std::set<int> worker_nices;
  const pid_t caller = ::gettid();
  // Enough slow items that the pool's workers take part.
  for (int round = 0; round < 3; ++round) {
    tbb::parallel_for(0, 256, [&](int) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (::gettid() == caller) return;
      const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
      std::lock_guard lock(mutex);
      worker_nices.insert(nice);
    });
  }
  ASSERT_FALSE(worker_nices.empty()) << "no pool worker took part";
  EXPECT_EQ(worker_nices, (std::set<int>{10}));
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), caller_before);
}

}  // namespace
}  // namespace lumvale::services
