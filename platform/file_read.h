// Reading a whole file that other programs may have put in place: a vault is written
// by sync tools, agents and the person, so a "note" can be a FIFO, a link to a device,
// or a file far larger than any note. Only a regular file is read (links followed),
// a special file is never opened (opening a FIFO blocks, opening some devices acts),
// the type is checked again on the opened descriptor so a swap after the first look is
// caught, and no more than `max_bytes` are ever held.
//
// Plain blocking calls without state: any thread may call them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.h"

namespace lumvale::platform {

struct RegularFile {
  std::string bytes;
  // Seconds since the Unix epoch of the last modification; 0 before 1970.
  std::int64_t mtime_seconds = 0;
};

// The file's bytes and modification time. Fails when the file can't be reached, is not
// a regular file ("not a regular file"), holds more than `max_bytes` ("larger than N
// bytes"), or a read fails; the error keeps the system's code and leaves naming the
// path to the caller.
Result<RegularFile> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace lumvale::platform
