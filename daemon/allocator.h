// The allocator of the daemon program. Release builds use mimalloc: the daemon's
// memory comes in bursts (a full index rebuild parses on every core and fills a large
// SQLite cache; a catch-up maps every indexed path) and then idles for hours, and
// glibc keeps most of such a burst resident in its per-thread arenas, fragmented
// around the few long-lived blocks allocated in between. Sanitizer builds keep the
// system allocator, which AddressSanitizer replaces with its own.
#pragma once

namespace lumvale::daemon_program {

// Sets the allocator's options and tells platform::release_free_memory how to give
// memory back. Called first thing in main(), before any thread starts.
void configure_allocator();

}  // namespace lumvale::daemon_program
