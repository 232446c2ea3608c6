#include "daemon/allocator.h"

#include <mimalloc.h>

#include "platform/system_info.h"

namespace lumvale::daemon_program {

void configure_allocator() {
  // Free segment memory goes back to the system at once rather than after a delay:
  // mimalloc only carries out a delayed decommit on that thread's next allocation,
  // and the threads of a finished burst (the parse pool's above all) may not allocate
  // again for hours. At 100,000 notes this keeps the idle daemon at about 35 MB
  // instead of 150-200 MB, with no measurable cost to the rebuild's time.
  mi_option_set(mi_option_decommit_delay, 0);
  // After a burst, the thread that did the work also hands back the pages its own heap
  // still caches, and the segments mimalloc keeps for reuse.
  platform::set_free_memory_releaser([] { mi_collect(true); });
}

}  // namespace lumvale::daemon_program
