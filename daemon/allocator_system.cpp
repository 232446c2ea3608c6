#include "daemon/allocator.h"

namespace lumvale::daemon_program {

// The system allocator (or the sanitizer's) as it comes; platform::release_free_memory
// trims it.
void configure_allocator() {}

}  // namespace lumvale::daemon_program
