#include "core/models/asset/note_lock.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "core/models/asset/asset_frontmatter.h"
#include "core/testing/log_capture.h"
#include "core/text/unicode.h"
#include "platform/process_watch.h"
#include "platform/system_info.h"
#include "platform/testing/child_process.h"

namespace lumvale::asset {
namespace {

constexpr std::int64_t kNow = 1'750'000'000;

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Counts the lock warnings the check wrote.
std::size_t lock_warnings(const testing::LogCapture& capture) {
  std::size_t n = 0;
  for (const auto& line : capture.lines())
    if (line.level == spdlog::level::warn && line.target == "lumvale::asset::note_lock") ++n;
  return n;
}

class NoteLock : public ::testing::Test {
 protected:
  void SetUp() override {
    auto name = platform::host_name();
    if (!name) GTEST_SKIP() << "this computer's host name can't be read";
    host_ = text::lossy_utf8(*name);
    // A pid that was ours and is free now: a child started, killed and reaped.
    platform::testing::ChildProcess gone;
    gone.kill();
    gone.reap();
    dead_pid_ = static_cast<std::uint32_t>(gone.pid());
    ASSERT_FALSE(platform::process_is_running(static_cast<int>(dead_pid_)));
  }

  std::string host_;
  std::uint32_t dead_pid_ = 0;
  platform::testing::ChildProcess sleeping_;  // a live process of this computer that isn't us
};

TEST_F(NoteLock, judges_this_hosts_locks_by_process_and_others_by_age) {
  const std::uint32_t own = static_cast<std::uint32_t>(platform::current_pid());
  const std::uint32_t live = static_cast<std::uint32_t>(sleeping_.pid());
  const std::int64_t old = kNow - 100'000;
  struct Case {
    std::string lock;
    bool stale;
  };
  const Case cases[] = {
      // unreadable
      {"", false},
      {"just-a-host", false},
      {fmt::format("{}:{}", host_, dead_pid_), false},
      // this process: holds on any computer, at any age
      {fmt::format("{}:{}:{}", host_, own, old), false},
      {fmt::format("elsewhere:{}:{}", own, old), false},
      // this computer: the process decides, not the age
      {fmt::format("{}:{}:{}", host_, live, old), false},
      {fmt::format("{}:{}:{}", host_, dead_pid_, kNow), true},
      {fmt::format("{}:+{}:{}", host_, dead_pid_, kNow), true},
      {fmt::format("{}:0:{}", host_, kNow), true},
      {fmt::format("{}:4294967295:{}", host_, kNow), true},  // negative as a signed pid
      {fmt::format("{}:{}:not-a-time", host_, dead_pid_), true},
      // this computer but an unreadable pid: the age decides
      {fmt::format("{}:4294967296:{}", host_, kNow), false},
      {fmt::format("{}:4294967296:{}", host_, old), true},
      {fmt::format("{}:worker:{}", host_, old), true},
      {fmt::format("{}:-1:{}", host_, kNow), false},
      {fmt::format("{}::{}", host_, old), true},
      // another computer: an hour, and the first stale age is 3601
      {fmt::format("elsewhere:{}:{}", live, kNow - 3600), false},
      {fmt::format("elsewhere:{}:{}", live, kNow - 3601), true},
      {fmt::format("elsewhere:{}:+{}", dead_pid_, kNow - 3601), true},
      {fmt::format("elsewhere:{}:{}", dead_pid_, kNow + 50'000), false},
      {fmt::format("elsewhere:{}:-5", dead_pid_), true},
      {fmt::format("elsewhere:{}:soon", dead_pid_), false},
      {fmt::format("elsewhere:{}:", dead_pid_), false},
      {fmt::format("unknown:{}:{}", live, old), host_ != "unknown"},
      // further pieces are ignored
      {fmt::format("elsewhere:{}:{}:extra:pieces", live, old), true},
      {fmt::format("{}:{}:{}:", host_, live, old), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lock);
    testing::LogCapture capture;
    EXPECT_EQ(lock_text_is_stale(c.lock, kNow), c.stale);
    EXPECT_EQ(lock_warnings(capture), c.stale ? 1u : 0u) << "a warning exactly when stale";
  }
}

TEST_F(NoteLock, a_host_that_differs_only_in_case_is_another_computer) {
  std::string other_case = host_;
  for (char& c : other_case) {
    if (std::islower(static_cast<unsigned char>(c)))
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    else if (std::isupper(static_cast<unsigned char>(c)))
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (other_case == host_) GTEST_SKIP() << "the host name has no letters";
  const auto live = sleeping_.pid();
  EXPECT_TRUE(lock_text_is_stale(fmt::format("{}:{}:{}", other_case, live, kNow - 3601), kNow));
  EXPECT_FALSE(lock_text_is_stale(fmt::format("{}:{}:{}", other_case, dead_pid_, kNow), kNow));
}

TEST_F(NoteLock, warnings_name_the_holder_and_the_lock) {
  testing::LogCapture capture;
  std::string dead = fmt::format("{}:{}:{}", host_, dead_pid_, kNow);
  std::string foreign = fmt::format("elsewhere:7:{}", kNow - 3601);
  ASSERT_TRUE(lock_text_is_stale(dead, kNow));
  ASSERT_TRUE(lock_text_is_stale(foreign, kNow));
  EXPECT_TRUE(
      capture.has(spdlog::level::warn, fmt::format("Lock holder pid {} is no longer running (this host): {}. "
                                                   "Ignoring lock.",
                                                   dead_pid_, dead)));
  EXPECT_TRUE(
      capture.has(spdlog::level::warn,
                  fmt::format("Lock is stale (3601s old, foreign host): {}. Ignoring lock.", foreign)));
}

TEST_F(NoteLock, a_lock_made_here_names_this_host_process_and_time) {
  std::int64_t before = unix_now();
  std::string lock = make_lock_value();
  std::int64_t after = unix_now();
  auto parts = parse_lock_value(lock);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->host, host_);
  EXPECT_EQ(parts->pid, static_cast<std::uint32_t>(platform::current_pid()));
  ASSERT_TRUE(parts->taken_at);
  EXPECT_GE(*parts->taken_at, before);
  EXPECT_LE(*parts->taken_at, after);
  EXPECT_FALSE(lock_text_is_stale(lock, after + 10 * 365 * 86400));
}

TEST_F(NoteLock, the_record_check_reads_the_lock_field) {
  AssetFrontmatter record;
  EXPECT_FALSE(lock_is_stale(record));
  record.lock = make_lock_value();
  EXPECT_FALSE(lock_is_stale(record));
  record.lock = fmt::format("{}:{}:{}", host_, dead_pid_, unix_now());
  EXPECT_TRUE(lock_is_stale(record));
  record.lock = fmt::format("elsewhere:1:{}", unix_now() - 4000);
  EXPECT_TRUE(lock_is_stale(record));
}

}  // namespace
}  // namespace lumvale::asset
