#include "platform/system_info.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "core/testing/temp_dir.h"

namespace lumvale::platform {
namespace {

using lumvale::testing::TempDir;

std::string trimmed_file(const char* path) {
  std::string text = lumvale::testing::read_file(path);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

TEST(SystemInfo, reports_the_host_name_memory_and_pid_the_kernel_knows) {
  auto name = host_name();
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, trimmed_file("/proc/sys/kernel/hostname"));

  // /proc/meminfo's MemTotal is the same figure, in KiB.
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  while (meminfo >> key && key != "MemTotal:") meminfo.ignore(1 << 10, '\n');
  meminfo >> kib;
  EXPECT_EQ(total_memory_bytes(), kib * 1024);

  EXPECT_EQ(current_pid(), static_cast<int>(::getpid()));
}

TEST(SystemInfo, birth_time_of_a_new_file_is_around_now_when_reported) {
  TempDir dir;
  auto before = std::chrono::system_clock::now();
  auto file = dir.write("born.txt", "x");
  auto after = std::chrono::system_clock::now();

  auto born = file_birth_time(file);
  struct statx sx{};
  ASSERT_EQ(::statx(AT_FDCWD, file.c_str(), 0, STATX_BTIME, &sx), 0);
  if (!(sx.stx_mask & STATX_BTIME)) {
    EXPECT_FALSE(born.has_value()) << "this file system does not record birth times";
    return;
  }
  ASSERT_TRUE(born.has_value());
  // File times come from a coarse clock; allow a little on each side.
  EXPECT_GE(*born, before - std::chrono::seconds(2));
  EXPECT_LE(*born, after + std::chrono::seconds(2));
}

TEST(SystemInfo, birth_time_of_a_missing_file_is_none) {
  TempDir dir;
  EXPECT_FALSE(file_birth_time(dir / "missing").has_value());
}

int releases = 0;

TEST(SystemInfo, release_of_free_memory_goes_to_the_program_s_own_releaser_while_one_is_set) {
  releases = 0;
  set_free_memory_releaser([] { ++releases; });
  release_free_memory();
  release_free_memory();
  EXPECT_EQ(releases, 2);

  // Without one, glibc's trim runs: the program's releaser is no longer called.
  set_free_memory_releaser(nullptr);
  release_free_memory();
  EXPECT_EQ(releases, 2);
}

TEST(SystemInfo, the_open_file_limit_is_raised_to_its_hard_limit) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  rlimit lowered = limit;
  lowered.rlim_cur = std::min<rlim_t>(limit.rlim_max, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const std::uint64_t now = raise_open_file_limit();
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
  EXPECT_EQ(now, limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur));
}

}  // namespace
}  // namespace lumvale::platform
