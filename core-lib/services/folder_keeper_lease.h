// The folder-keeper lease: which daemon runs a vault's shared jobs (git sync, record
// checks) on this computer. This module holds the lease records, their file form and
// names, and the give-up on the way out; the keeping protocol lives with the daemon.
//
// Files, all in the vault's lease folder (its .git folder, else its .tmp folder):
//   folder-keeper.lock               lock file, guards every read and replacement
//   folder-keeper.<device_name>.json this computer's lease
//   folder-keeper.<pid>.tmp          a daemon's temporary file while it replaces the lease
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace lumvale::services {

// Another daemon that asked the keeper to hand the jobs over.
struct Wanted {
  std::string brand;
  std::uint32_t pid = 0;
  std::int64_t at = 0;  // Unix seconds
  bool operator==(const Wanted&) const = default;
};

struct Lease {
  std::string brand;  // edition key of the keeping daemon
  std::string app;    // its edition's display name
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  std::int64_t since = 0;      // Unix seconds
  std::int64_t heartbeat = 0;  // Unix seconds
  std::optional<Wanted> wanted_by;
  bool operator==(const Lease&) const = default;
};

// The daemon's own identity as a keeper. Only brand and pid decide whether a lease
// names this daemon.
struct LeaseHolder {
  std::string brand;
  std::string app;
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
};

inline constexpr std::string_view kLeaseLockFileName = "folder-keeper.lock";

// The vault's .git folder when that is a directory, else its .tmp folder. Creates nothing.
std::filesystem::path lease_folder(const std::filesystem::path& vault_root);

// "folder-keeper.<device>.json"; the no-argument form uses this computer's device_name.
std::string lease_file_name();
std::string lease_file_name_for(std::string_view device);

// "folder-keeper.<pid>.tmp"
std::string temp_file_name(std::uint32_t pid);

// Reads a lease file's bytes: brand, app, pid (u32), port (u16), since and heartbeat
// (i64) required; wanted_by absent or null means nobody asked; unknown keys skipped;
// a key given twice is invalid.
Result<Lease> read_lease(std::string_view bytes);

// The lease file's bytes: pretty-printed, keys in record order, wanted_by only when
// set, no newline after the closing brace.
std::string write_lease(const Lease& lease);

// On the way out: under the exclusive lock, deletes this computer's lease when it
// names `holder` (same pid and brand). True when the lease named the holder (even if
// the delete then failed); false in every other case. Waits for the lock as long as
// another daemon holds it.
bool release_lease_if_held(const std::filesystem::path& lease_dir, const LeaseHolder& holder);

}  // namespace lumvale::services
