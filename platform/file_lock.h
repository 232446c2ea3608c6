// An exclusive lock on a lock file, shared by every process and thread that opens the
// same file: the way one writer at a time is chosen for a file others also write.
#pragma once

#include <filesystem>

#include "core/error.h"

namespace lumvale::platform {

// Held from lock_exclusive() until the object is destroyed. Built on flock(), so two
// opens of the same file exclude each other even within one process (unlike fcntl
// record locks). The lock file is created when missing and never deleted. The
// descriptor is close-on-exec, but a forked child that does not exec shares the lock
// until it exits. Move-only.
class FileLock {
 public:
  // Opens (creating, mode 0644) `lock_file` and waits as long as it takes for the
  // lock. Fails when the file can't be opened or locked.
  static Result<FileLock> lock_exclusive(const std::filesystem::path& lock_file);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  // Ends the lock early. Idempotent.
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace lumvale::platform
