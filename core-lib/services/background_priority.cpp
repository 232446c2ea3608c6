#include "core-lib/services/background_priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <tbb/task_scheduler_observer.h>

namespace lumvale::services {
namespace {

constexpr int kPoolNice = 10;

class LowPriorityWorkers final : public tbb::task_scheduler_observer {
 public:
  LowPriorityWorkers() { observe(true); }
  void on_scheduler_entry(bool is_worker) override {
    // A thread of the caller's (the daemon's main thread, a route's job) is not ours
    // to lower; the pool's own workers are. Linux takes the priority per thread.
    if (is_worker) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kPoolNice);
  }
};

}  // namespace

void lower_parallel_pool_priority() {
  // Lives as long as the process: the observer must outlast every pool thread.
  static LowPriorityWorkers* const observer = new LowPriorityWorkers();
  (void)observer;
}

}  // namespace lumvale::services
