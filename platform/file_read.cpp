#include "platform/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>

namespace lumvale::platform {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::int64_t seconds_of(const struct stat& st) { return st.st_mtim.tv_sec < 0 ? 0 : st.st_mtim.tv_sec; }

}  // namespace

Result<RegularFile> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  const std::string& name = path.native();
  if (name.find('\0') != std::string::npos) return fail("path holds a NUL byte");
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return fail(Error::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");

  // O_NONBLOCK: should a FIFO have been swapped in since the look above, the open
  // returns at once and the descriptor check below refuses it.
  Fd f;
  do {
    f.fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (f.fd < 0 && errno == EINTR);
  if (f.fd < 0) return fail(Error::from_errno(errno));
  if (::fstat(f.fd, &st) != 0) return fail(Error::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  const auto too_large = [&] { return fail(fmt::format("larger than {} bytes", max_bytes)); };
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();

  RegularFile out;
  out.mtime_seconds = seconds_of(st);
  out.bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 64 * 1024> buffer{};
  for (;;) {
    const ssize_t n = ::read(f.fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same limit.
    if (out.bytes.size() + static_cast<std::uint64_t>(n) > max_bytes) return too_large();
    out.bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace lumvale::platform
