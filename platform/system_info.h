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

// Hands memory the allocator holds but no longer uses back to the system (after a
// burst such as a full index rebuild, which would otherwise stay resident).
void release_free_memory();

}  // namespace lumvale::platform
