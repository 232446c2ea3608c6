#include "core-lib/utils/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "core/text/unicode.h"

namespace lumvale::utils {

namespace fs = std::filesystem;

namespace {

constexpr int kRenameAttempts = 5;
constexpr std::chrono::milliseconds kRetryStep{60};

spdlog::logger& logger() {
  static spdlog::logger& instance = log::get("lumvale::utils::atomic_write");
  return instance;
}

// One mutex per temporary path with a write in progress; an entry lives only while a
// write holds or waits for it, so the table does not grow with the paths ever written.
class TempPathLocks {
 public:
  class Guard {
   public:
    Guard(TempPathLocks& table, std::map<std::string, std::pair<std::mutex, std::size_t>>::iterator entry)
        : table_(table), entry_(entry) {
      entry_->second.first.lock();
    }
    ~Guard() {
      entry_->second.first.unlock();
      std::lock_guard lock(table_.mutex_);
      if (--entry_->second.second == 0) table_.entries_.erase(entry_);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    TempPathLocks& table_;
    std::map<std::string, std::pair<std::mutex, std::size_t>>::iterator entry_;
  };

  // Blocks until no other write of `key` is in progress.
  Guard lock(std::string key) {
    std::unique_lock lock(mutex_);
    auto entry = entries_.try_emplace(std::move(key)).first;
    ++entry->second.second;
    lock.unlock();
    return Guard(*this, entry);
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  std::mutex mutex_;
  // temporary path -> (its mutex, the writes holding or waiting for it)
  std::map<std::string, std::pair<std::mutex, std::size_t>> entries_;
};

TempPathLocks& temp_path_locks() {
  // Never destroyed: a write may still be running on another thread at exit.
  static auto* table = new TempPathLocks;
  return *table;
}

// The same temporary file named two ways ("./a.tmp", "dir/../a.tmp", a linked folder)
// must take the same lock. The parent folder exists by now, so it can be resolved.
std::string lock_key(const fs::path& temp) {
  std::error_code ec;
  fs::path absolute = fs::absolute(temp, ec);
  if (ec) return temp.native();
  fs::path parent = fs::weakly_canonical(absolute.parent_path(), ec);
  if (ec) return absolute.lexically_normal().native();
  return (parent / absolute.filename()).native();
}

Error errno_error(int errnum, const fs::path& path) {
  return Error::from_errno(errnum, text::path_text(path));
}

// What the new file must carry: the mode, owner and group of the file it replaces, or
// none for a new file (the creation mode and the umask decide).
struct Carried {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

std::optional<Carried> carried_from(const fs::path& target, FileAccess access) {
  if (access == FileAccess::owner_only) return Carried{0600, ::geteuid(), ::getegid()};
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Carried{static_cast<mode_t>(st.st_mode & 07777), st.st_uid, st.st_gid};
}

// Creates `temp` afresh, so the creation mode applies and no earlier file's rights or
// owner linger. A regular file left by an interrupted write is removed first; a link,
// a folder or anything else in its place is refused and left alone.
int create_temp_file(const fs::path& temp, mode_t mode) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
    struct stat st {};
    if (::lstat(temp.c_str(), &st) != 0) continue;  // gone meanwhile: try again
    if (!S_ISREG(st.st_mode)) {
      errno = S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : EEXIST;
      return -1;
    }
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return -1;
  }
  errno = EEXIST;
  return -1;
}

// Gives the open temporary file the owner, group and mode it must carry. Ownership is
// kept when this process may give it (root, or a group it belongs to); a refusal is
// not an error, the file is then ours. The mode comes last: a change of owner clears
// the set-id bits.
Result<void> apply_carried(int fd, const fs::path& temp, const Carried& carried) {
  if (carried.uid != ::geteuid() || carried.gid != ::getegid()) {
    if (::fchown(fd, carried.uid, carried.gid) != 0) {
      if (errno != EPERM) return fail(errno_error(errno, temp));
      if (::fchown(fd, static_cast<uid_t>(-1), carried.gid) != 0 && errno != EPERM)
        return fail(errno_error(errno, temp));
    }
  }
  if (::fchmod(fd, carried.mode) != 0) return fail(errno_error(errno, temp));
  return {};
}

// Creates `temp`, writes all of `bytes`, flushes them to the disk and closes. A file it
// made and could not finish is removed again.
Result<void> write_temp_file(const fs::path& temp, std::string_view bytes,
                             const std::optional<Carried>& carried) {
  // A file that takes over another's rights is made owner-only until it has them, so a
  // private file never passes through a moment of being readable by others.
  const int fd = create_temp_file(temp, carried ? 0600 : 0666);
  if (fd < 0) return fail(errno_error(errno, temp));
  auto fail_and_close = [&](int errnum) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(errno_error(errnum, temp));
  };
  if (carried) {
    if (auto applied = apply_carried(fd, temp, *carried); !applied) {
      ::close(fd);
      ::unlink(temp.c_str());
      return fail(std::move(applied.error()));
    }
  }
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_and_close(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return fail_and_close(errno);
  }
  if (::close(fd) != 0) {
    const int errnum = errno;
    ::unlink(temp.c_str());
    return fail(errno_error(errnum, temp));
  }
  return {};
}

// The whole content of `path` when it is a regular file of exactly `size` bytes.
std::optional<std::string> read_if_size(const fs::path& path, std::size_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) == size) {
    std::string content(size + 1, '\0');  // one byte more sees a file that grew meanwhile
    std::size_t got = 0;
    while (got < content.size()) {
      const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    content.resize(got);
    out = std::move(content);
  }
  ::close(fd);
  return out;
}

}  // namespace

fs::path atomic_temp_path(const fs::path& target) {
  fs::path temp = target;
  temp.replace_extension("tmp");
  return temp;
}

Result<void> atomic_write(const fs::path& target, std::string_view bytes, FileAccess access) {
  if (const fs::path parent = target.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec)
      return fail(
          Error::from_code(ec, text::path_text(parent)).add_context("Failed to create parent directory"));
  }

  const fs::path temp = atomic_temp_path(target);
  const auto guard = temp_path_locks().lock(lock_key(temp));

  // Read under the lock, right before the write, so the rights are those of the file
  // this write replaces.
  const std::optional<Carried> carried = carried_from(target, access);
  LV_RETURN_IF_ERROR(write_temp_file(temp, bytes, carried), "Failed to write to temporary file");

  Error last;
  for (int attempt = 1; attempt <= kRenameAttempts; ++attempt) {
    std::error_code ec;
    fs::rename(temp, target, ec);
    if (!ec) return {};
    last = Error::from_code(ec);
    LV_WARN(logger(), "rename of {} onto {} failed (attempt {} of {}): {}", text::path_text(temp),
            text::path_text(target), attempt, kRenameAttempts, last.message());
    if (attempt < kRenameAttempts) std::this_thread::sleep_for(kRetryStep * attempt);
  }

  std::error_code ignored;
  fs::remove(temp, ignored);
  return fail(std::move(last).add_context(fmt::format(
      "could not replace {} after {} attempts — on Windows this is usually another process "
      "holding the file open (antivirus, a search indexer, a sync agent); the original is unchanged",
      text::path_text(target), kRenameAttempts)));
}

Result<bool> atomic_write_if_changed(const fs::path& target, std::string_view text) {
  if (auto existing = read_if_size(target, text.size());
      existing && *existing == text && text::is_valid_utf8(*existing))
    return true;
  auto written = atomic_write(target, text);
  if (!written) return fail(std::move(written.error()));
  return false;
}

namespace detail {
std::size_t atomic_write_locks_in_use() { return temp_path_locks().size(); }
}  // namespace detail

}  // namespace lumvale::utils
