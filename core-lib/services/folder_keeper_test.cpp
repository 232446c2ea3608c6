#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core-lib/services/folder_keeper_lease.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"
#include "platform/testing/child_process.h"

namespace lumvale::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lumvale::testing::LogCapture;
using lumvale::testing::read_file;
using lumvale::testing::TempDir;

constexpr std::int64_t kNow = 1'700'000'000;

Lease lease_of(std::string brand, std::string app, std::uint32_t pid, std::int64_t since, std::int64_t heartbeat,
               std::optional<Wanted> wanted = std::nullopt) {
  return Lease{std::move(brand), std::move(app), pid, 21437, since, heartbeat, std::move(wanted)};
}

TEST(FolderKeeper, decides_each_turn_by_the_first_rule_that_applies) {
  const LeaseHolder scrib{"scribbet", "Scribbet", 100, 4000};
  const LeaseHolder lum{"lumvale", "Lumvale", 200, 5000};
  const Lease scrib_new{"scribbet", "Scribbet", 100, 4000, kNow, kNow, std::nullopt};
  const Lease lum_new{"lumvale", "Lumvale", 200, 5000, kNow, kNow, std::nullopt};
  const Lease held_by_scrib = lease_of("scribbet", "Old name", 100, kNow - 600, kNow - 30);
  const Lease renewed{"scribbet", "Scribbet", 100, 4000, kNow - 600, kNow, std::nullopt};
  auto with = [](Lease l, std::optional<Wanted> w) {
    l.wanted_by = std::move(w);
    return l;
  };
  const Lease other = lease_of("penroy", "Penroy", 300, kNow - 900, kNow - 150);

  struct Case {
    const char* what;
    std::optional<Lease> read;
    LeaseHolder me;
    bool holder_alive;
    KeeperTurn expected;
  };
  const Case cases[] = {
      {"no lease", std::nullopt, scrib, true, KeeperKeep{scrib_new}},
      {"own lease is renewed, keeping since", held_by_scrib, scrib, true, KeeperKeep{renewed}},
      {"own pid under another brand is not own", lease_of("penroy", "Penroy", 200, 0, kNow), lum, true,
       KeeperDefer{lease_of("penroy", "Penroy", 200, 0, kNow, Wanted{"lumvale", 200, kNow}), true}},
      {"fresh lumvale asker: hand over", with(held_by_scrib, Wanted{"lumvale", 200, kNow - 150}), scrib, true,
       KeeperHandOver{Wanted{"lumvale", 200, kNow - 150}}},
      {"stale asker is dropped", with(held_by_scrib, Wanted{"lumvale", 200, kNow - 151}), scrib, true,
       KeeperKeep{renewed}},
      {"asker with own pid is dropped", with(held_by_scrib, Wanted{"lumvale", 100, kNow}), scrib, true,
       KeeperKeep{renewed}},
      {"asker of another brand is dropped", with(held_by_scrib, Wanted{"penroy", 300, kNow}), scrib, true,
       KeeperKeep{renewed}},
      {"a lumvale keeper never hands over", with(lum_new, Wanted{"lumvale", 201, kNow}), lum, true,
       KeeperKeep{lum_new}},
      {"dead holder with a fresh heartbeat", lease_of("penroy", "Penroy", 300, kNow, kNow), scrib, false,
       KeeperTakeOver{lease_of("penroy", "Penroy", 300, kNow, kNow), "its process has ended", scrib_new}},
      {"heartbeat 150 s old is respected", other, scrib, true, KeeperDefer{other, false}},
      {"heartbeat 151 s old is taken over", with(lease_of("penroy", "Penroy", 300, 0, kNow - 151), std::nullopt), scrib,
       true,
       KeeperTakeOver{lease_of("penroy", "Penroy", 300, 0, kNow - 151), "no heartbeat for over 150 s", scrib_new}},
      {"lumvale asks another brand", other, lum, true, KeeperDefer{with(other, Wanted{"lumvale", 200, kNow}), true}},
      {"lumvale asks again, renewing its mark", with(other, Wanted{"lumvale", 200, kNow - 30}), lum, true,
       KeeperDefer{with(other, Wanted{"lumvale", 200, kNow}), true}},
      {"two lumvale daemons: no asking", lease_of("lumvale", "Lumvale", 201, 0, kNow), lum, true,
       KeeperDefer{lease_of("lumvale", "Lumvale", 201, 0, kNow), false}},
      {"same brand, other pid: no asking", lease_of("scribbet", "Scribbet", 101, 0, kNow), scrib, true,
       KeeperDefer{lease_of("scribbet", "Scribbet", 101, 0, kNow), false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(decide_keeper_turn(c.read, c.me, kNow, c.holder_alive) == c.expected);
  }
}

std::size_t count_lines(const LogCapture& logs, std::string_view text) {
  std::size_t n = 0;
  for (const auto& l : logs.lines())
    if (l.target == "lumvale::daemon::folder_keeper" && l.message.find(text) != std::string::npos) ++n;
  return n;
}

// Two daemons of different brands on one vault, both live processes: this test process
// plays the scribbet daemon, an idle child the lumvale one.
TEST(FolderKeeper, a_lumvale_daemon_gets_the_jobs_handed_over_in_two_turns) {
  TempDir vault;
  platform::testing::ChildProcess lumvale_process;
  const auto my_pid = static_cast<std::uint32_t>(::getpid());
  const auto its_pid = static_cast<std::uint32_t>(lumvale_process.pid());
  FolderKeeper scrib(vault.path(), LeaseHolder{"scribbet", "Scribbet", my_pid, 4000});
  FolderKeeper lum(vault.path(), LeaseHolder{"lumvale", "Lumvale", its_pid, 5000});
  const fs::path lease_path = vault / ".tmp" / lease_file_name();
  auto lease_on_disk = [&] { return read_lease(read_file(lease_path)); };
  LogCapture logs;

  EXPECT_FALSE(scrib.keeps_folder_jobs());
  EXPECT_EQ(scrib.status(), std::nullopt);
  scrib.settle();
  ASSERT_TRUE(lease_on_disk().has_value());
  const Lease first = *lease_on_disk();
  EXPECT_EQ(first.brand, "scribbet");
  EXPECT_EQ(first.pid, my_pid);
  EXPECT_EQ(first.since, first.heartbeat);
  EXPECT_TRUE(scrib.keeps_folder_jobs());
  EXPECT_EQ(scrib.status(), "Scribbet keeps this folder's shared jobs (git, record checks)");
  scrib.settle();  // renewal: same since, no second line
  EXPECT_EQ(lease_on_disk()->since, first.since);
  EXPECT_EQ(count_lines(logs, "this daemon keeps the folder's shared jobs"), 1u);

  lum.settle();  // marks the lease
  EXPECT_TRUE(logs.has(spdlog::level::info,
                       fmt::format("folder-keeper: Scribbet (pid {}) keeps this folder's shared jobs; asked it to "
                                   "hand them over",
                                   my_pid)));
  ASSERT_TRUE(lease_on_disk()->wanted_by.has_value());
  EXPECT_EQ(lease_on_disk()->wanted_by->brand, "lumvale");
  EXPECT_EQ(lease_on_disk()->wanted_by->pid, its_pid);
  EXPECT_FALSE(lum.keeps_folder_jobs());
  EXPECT_EQ(lum.status(),
            fmt::format("Scribbet (pid {}) keeps this folder's shared jobs; this app answers its own requests", my_pid));

  scrib.settle();  // hands over
  EXPECT_TRUE(logs.has(spdlog::level::info,
                       fmt::format("folder-keeper: handed the folder's shared jobs to lumvale (pid {})", its_pid)));
  EXPECT_FALSE(fs::exists(lease_path));
  EXPECT_FALSE(scrib.keeps_folder_jobs());

  lum.settle();  // keeps
  EXPECT_EQ(lease_on_disk()->brand, "lumvale");
  EXPECT_TRUE(lum.keeps_folder_jobs());
  EXPECT_EQ(count_lines(logs, "this daemon keeps the folder's shared jobs"), 2u);

  const std::size_t lines_before = logs.lines().size();
  scrib.settle();  // defers without asking, and says nothing: it wasn't keeping
  EXPECT_FALSE(scrib.keeps_folder_jobs());
  EXPECT_EQ(logs.lines().size(), lines_before);
  EXPECT_EQ(lease_on_disk()->brand, "lumvale");

  EXPECT_FALSE(scrib.release());  // not its lease: nothing removed
  EXPECT_TRUE(fs::exists(lease_path));
  EXPECT_TRUE(lum.release());
  EXPECT_FALSE(fs::exists(lease_path));
  EXPECT_FALSE(lum.keeps_folder_jobs());
  EXPECT_EQ(count_lines(logs, "released this folder's shared jobs on the way out"), 1u);
}

TEST(FolderKeeper, takes_over_leases_that_are_gone_stale_or_unreadable) {
  platform::testing::ChildProcess ended;
  ended.kill();
  ended.reap();
  const auto dead_pid = static_cast<std::uint32_t>(ended.pid());
  const auto live_pid = static_cast<std::uint32_t>(::getppid());
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  struct Case {
    std::string file;      // the lease file found
    std::string log_line;  // what the turn says
  };
  const Case cases[] = {
      {write_lease(lease_of("penroy", "Penroy", dead_pid, now, now)),
       fmt::format("folder-keeper: took over this folder's shared jobs from Penroy (pid {}): its process has ended",
                   dead_pid)},
      {write_lease(lease_of("penroy", "Penroy", live_pid, now - 1000, now - 1000)),
       fmt::format("folder-keeper: took over this folder's shared jobs from Penroy (pid {}): no heartbeat for over 150 s",
                   live_pid)},
      {"{}", "folder-keeper: this daemon keeps the folder's shared jobs (git, record checks)"},
      {"garbage", "folder-keeper: this daemon keeps the folder's shared jobs (git, record checks)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir vault;
    vault.mkdir(".git");  // with a .git folder the lease lives there
    vault.write(".git/" + lease_file_name(), c.file);
    FolderKeeper keeper(vault.path(), LeaseHolder{"scribbet", "Scribbet", static_cast<std::uint32_t>(::getpid()), 1});
    LogCapture logs;
    keeper.settle();
    EXPECT_TRUE(logs.contains(c.log_line));
    auto lease = read_lease(read_file(vault / ".git" / lease_file_name()));
    ASSERT_TRUE(lease.has_value());
    EXPECT_EQ(lease->brand, "scribbet");
    EXPECT_GE(lease->since, now);
    EXPECT_TRUE(keeper.keeps_folder_jobs());
    EXPECT_FALSE(fs::exists(vault / ".tmp"));
  }
}

TEST(FolderKeeper, keeps_the_jobs_when_the_lease_cannot_be_written) {
  TempDir vault;
  vault.write(".tmp", "a file where the lease folder should be");
  FolderKeeper keeper(vault.path(), LeaseHolder{"scribbet", "Scribbet", static_cast<std::uint32_t>(::getpid()), 1});
  LogCapture logs;
  keeper.settle();
  EXPECT_TRUE(logs.contains(fmt::format("folder-keeper: cannot read or write the lease in {}: ", (vault / ".tmp").string())));
  EXPECT_TRUE(logs.contains(" — keeping the jobs here"));
  EXPECT_TRUE(keeper.keeps_folder_jobs());
  EXPECT_EQ(keeper.status(), std::nullopt);  // no lease seen yet
}

TEST(FolderKeeper, its_thread_writes_a_lease_deleted_by_hand_again) {
  TempDir vault;
  FolderKeeper keeper(vault.path(), LeaseHolder{"scribbet", "Scribbet", static_cast<std::uint32_t>(::getpid()), 1});
  keeper.settle();
  const fs::path lease_path = vault / ".tmp" / lease_file_name();
  ASSERT_TRUE(fs::exists(lease_path));
  fs::remove(lease_path);
  keeper.start_thread(20ms);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(lease_path) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  keeper.stop();
  EXPECT_TRUE(fs::exists(lease_path));
  EXPECT_TRUE(keeper.keeps_folder_jobs());
}

TEST(FolderKeeper, a_daemon_whose_keeper_never_started_runs_the_jobs_itself) {
  EXPECT_TRUE(keeps_folder_jobs());
  EXPECT_EQ(folder_keeper_status(), std::nullopt);
  settle_folder_keeper();   // nothing to do
  release_folder_keeper();  // nothing to do
  EXPECT_TRUE(keeps_folder_jobs());
}

}  // namespace
}  // namespace lumvale::services
