#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace lumvale::platform {

Result<FileLock> FileLock::lock_exclusive(const std::filesystem::path& lock_file) {
  int fd;
  do {
    fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::from_errno(errno, "Failed to open lock file " + lock_file.string()));

  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return fail(Error::from_errno(err, "Failed to lock " + lock_file.string()));
  }
  return FileLock(fd);
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void FileLock::release() {
  // Closing the only descriptor of this open file ends its flock.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace lumvale::platform
