// Facts about the machine and this process.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace lumvale::platform {

// The machine's host name; none when it can't be read or is empty.
std::optional<std::string> host_name();

// Physical memory in bytes; 0 when it can't be read.
std::uint64_t total_memory_bytes();

// When the file was created. None where the file system does not record it, or when
// the file can't be examined. Symbolic links are followed.
std::optional<std::chrono::system_clock::time_point> file_birth_time(const std::filesystem::path& path);

int current_pid();

// Raises this process's soft limit of open files to its hard limit (a server holds a
// descriptor per connection; the common default of 1,024 would let a few hundred idle
// clients lock everyone else out). Returns the soft limit now in force; 0 when it
// can't be read.
std::uint64_t raise_open_file_limit();

// Hands memory the allocator holds but no longer uses back to the system: call it after
// a burst (a full index rebuild, a catch-up, a large request body) on the thread that
// did the work, whose allocator caches hold most of what the burst freed. Cheap when
// there is nothing to give back. Without a releaser set, glibc's malloc_trim(0), which
// returns the free pages of every arena.
void release_free_memory();

// A program that brings its own allocator says how that allocator gives memory back
// (mimalloc: collect the calling thread's heap and the freed segments). Set once in
// main() before other threads start; nullptr restores malloc_trim.
using FreeMemoryReleaser = void (*)();
void set_free_memory_releaser(FreeMemoryReleaser releaser);

}  // namespace lumvale::platform
