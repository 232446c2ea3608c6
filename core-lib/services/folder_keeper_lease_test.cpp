#include "core-lib/services/folder_keeper_lease.h"

#include <gtest/gtest.h>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include "core-lib/utils/paths.h"
#include "core/testing/temp_dir.h"
#include "platform/file_lock.h"

namespace lumvale::services {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(FolderKeeperLease, names_and_folders) {
  TempDir dir;
  EXPECT_EQ(lease_folder(dir.path()), dir / ".tmp");
  dir.write(".git", "gitdir: elsewhere");  // a .git file is not the folder
  EXPECT_EQ(lease_folder(dir.path()), dir / ".tmp");
  fs::remove(dir / ".git");
  dir.mkdir(".git");
  EXPECT_EQ(lease_folder(dir.path()), dir / ".git");

  EXPECT_EQ(lease_file_name_for(utils::device_name_from_host("studio.local")), "folder-keeper.studio.json");
  EXPECT_EQ(lease_file_name_for(utils::device_name_from_host(std::nullopt)), "folder-keeper.unknown-mac.json");
  EXPECT_EQ(temp_file_name(4242), "folder-keeper.4242.tmp");
}

TEST(FolderKeeperLease, writes_and_reads_the_file_form) {
  Lease lease{"scribbet", "Scribbet", 123, 21437, 1700000000, 1700000030, std::nullopt};
  const std::string bytes = write_lease(lease);
  EXPECT_EQ(bytes,
            "{\n  \"brand\": \"scribbet\",\n  \"app\": \"Scribbet\",\n  \"pid\": 123,\n  \"port\": 21437,\n"
            "  \"since\": 1700000000,\n  \"heartbeat\": 1700000030\n}");
  EXPECT_EQ(read_lease(bytes).value(), lease);

  lease.wanted_by = Wanted{"penroy", 77, -5};
  const std::string with_wanted = write_lease(lease);
  EXPECT_NE(with_wanted.find("\"wanted_by\": {\n    \"brand\": \"penroy\",\n    \"pid\": 77,\n    \"at\": -5\n  }"),
            std::string::npos);
  EXPECT_EQ(read_lease(with_wanted).value(), lease);
}

TEST(FolderKeeperLease, refuses_invalid_leases) {
  const std::string base = R"("brand": "scribbet", "app": "Scribbet", "pid": 1, "port": 2, "since": 3)";
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"{" + base + R"(, "heartbeat": 4})", true},
      {"{" + base + R"(, "heartbeat": 4, "wanted_by": null, "extra": [1]})", true},
      {"{" + base + "}", false},                                             // no heartbeat
      {"{" + base + R"(, "heartbeat": 4, "pid": 1})", false},                // pid twice
      {R"({"brand": "s", "app": "S", "pid": 1, "port": 70000, "since": 3, "heartbeat": 4})", false},
      {R"({"brand": "s", "app": "S", "pid": -1, "port": 2, "since": 3, "heartbeat": 4})", false},
      {R"({"brand": "s", "app": "S", "pid": 1, "port": 2, "since": 3.5, "heartbeat": 4})", false},
      {"{" + base + R"(, "heartbeat": 4, "wanted_by": {"brand": "p", "pid": 1}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_lease(c.text).has_value(), c.valid);
  }
}

TEST(FolderKeeperLease, gives_up_only_a_lease_that_names_this_daemon) {
  const LeaseHolder me{"scribbet", "Scribbet", 500, 21437};
  struct Case {
    std::string lease;  // "" = no lease file
    bool released;
  };
  const Case cases[] = {
      {R"({"brand": "scribbet", "app": "Other", "pid": 500, "port": 1, "since": 0, "heartbeat": 0})", true},
      {R"({"brand": "penroy", "app": "Scribbet", "pid": 500, "port": 21437, "since": 0, "heartbeat": 0})", false},
      {R"({"brand": "scribbet", "app": "Scribbet", "pid": 501, "port": 21437, "since": 0, "heartbeat": 0})", false},
      {R"({"brand": "scribbet", "app": "Scribbet", "pid": 500, "port": 21437, "since": 0})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lease);
    TempDir dir;
    const fs::path lease_path = dir / lease_file_name();
    if (!c.lease.empty()) dir.write(lease_file_name(), c.lease);
    EXPECT_EQ(release_lease_if_held(dir.path(), me), c.released);
    EXPECT_EQ(fs::exists(lease_path), !c.lease.empty() && !c.released);
    EXPECT_TRUE(fs::exists(dir / "folder-keeper.lock"));
  }
}

TEST(FolderKeeperLease, waits_for_the_lock_held_by_another_daemon) {
  TempDir dir;
  dir.write(lease_file_name(), R"({"brand": "scribbet", "app": "S", "pid": 9, "port": 1, "since": 0, "heartbeat": 0})");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    auto lock = platform::FileLock::lock_exclusive(dir / "folder-keeper.lock");
    char c = 'x';
    (void)!::write(ready[1], &c, 1);
    ::usleep(200 * 1000);
    std::ofstream(dir / "child-done") << "1";  // written while the lock is still held
    ::_exit(lock ? 0 : 1);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_TRUE(release_lease_if_held(dir.path(), LeaseHolder{"scribbet", "S", 9, 1}));
  // The release could only go ahead once the child let go of the lock.
  EXPECT_TRUE(fs::exists(dir / "child-done"));
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(fs::exists(dir / lease_file_name()));
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace lumvale::services
