#include "platform/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/testing/temp_dir.h"

namespace lumvale::platform {
namespace {

using namespace std::chrono_literals;
using lumvale::testing::TempDir;

constexpr auto kPatience = 30s;

// Whether another open of the file could take the lock right now.
bool lock_is_free(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

TEST(FileLock, creates_the_lock_file_and_leaves_it_behind) {
  TempDir dir;
  auto file = dir / "app.lock";
  {
    auto lock = FileLock::lock_exclusive(file);
    ASSERT_TRUE(lock.has_value()) << lock.error().display();
    EXPECT_TRUE(lock->held());
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0600, 0600u);
    EXPECT_EQ(st.st_mode & 0133, 0u);  // 0644 less the umask
    EXPECT_FALSE(lock_is_free(file));
  }
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_TRUE(lock_is_free(file));
}

TEST(FileLock, fails_when_the_folder_is_missing) {
  TempDir dir;
  auto lock = FileLock::lock_exclusive(dir / "no-such-folder" / "app.lock");
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().code(), std::errc::no_such_file_or_directory);
}

TEST(FileLock, a_second_thread_waits_until_the_first_releases) {
  TempDir dir;
  auto file = dir / "app.lock";
  auto first = FileLock::lock_exclusive(file);
  ASSERT_TRUE(first.has_value()) << first.error().display();

  std::atomic<bool> released{false};
  auto second = std::async(std::launch::async, [&] {
    auto lock = FileLock::lock_exclusive(file);
    return lock.has_value() && released.load();
  });
  // Give the second thread a chance to reach flock; the check below holds either way.
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  released = true;
  first->release();
  ASSERT_EQ(second.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(second.get()) << "the second lock was granted while the first was held";
}

// A child process takes the lock and holds it until told to let go (or is killed).
class LockingChild {
 public:
  explicit LockingChild(const std::filesystem::path& file) {
    if (::pipe2(ready_, O_CLOEXEC) != 0 || ::pipe2(go_, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      auto lock = FileLock::lock_exclusive(file);
      char byte = lock.has_value() ? 'L' : 'E';
      if (::write(ready_[1], &byte, 1) != 1) ::_exit(2);
      ::read(go_[0], &byte, 1);  // returns at 'go' or when the parent closes the pipe
      ::_exit(0);
    }
    ::close(ready_[1]);
    ::close(go_[0]);
  }
  ~LockingChild() {
    ::close(go_[1]);
    ::close(ready_[0]);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool holds_lock() {
    char byte = 0;
    return ::read(ready_[0], &byte, 1) == 1 && byte == 'L';
  }
  void let_go() { (void)!::write(go_[1], "g", 1); }
  void kill() { ::kill(pid_, SIGKILL); }

 private:
  pid_t pid_ = -1;
  int ready_[2] = {-1, -1};
  int go_[2] = {-1, -1};
};

TEST(FileLock, excludes_another_process_until_it_lets_go) {
  TempDir dir;
  auto file = dir / "app.lock";
  LockingChild child(file);
  ASSERT_TRUE(child.holds_lock());
  EXPECT_FALSE(lock_is_free(file));

  std::atomic<bool> let_go{false};
  auto mine = std::async(std::launch::async, [&] {
    auto lock = FileLock::lock_exclusive(file);
    return lock.has_value() && let_go.load();
  });
  EXPECT_EQ(mine.wait_for(50ms), std::future_status::timeout);
  let_go = true;
  child.let_go();
  ASSERT_EQ(mine.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(mine.get()) << "the lock was granted while the child held it";
}

TEST(FileLock, a_killed_holder_frees_the_lock) {
  TempDir dir;
  auto file = dir / "app.lock";
  LockingChild child(file);
  ASSERT_TRUE(child.holds_lock());
  child.kill();
  auto lock = FileLock::lock_exclusive(file);
  ASSERT_TRUE(lock.has_value()) << lock.error().display();
}

}  // namespace
}  // namespace lumvale::platform
