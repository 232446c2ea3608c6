#include "core-lib/daemon/sidecar.h"

#include <gtest/gtest.h>

#include "core-lib/daemon/port_file.h"
#include "core-lib/daemon/testing/client_sandbox.h"
#include "core-lib/daemon/testing/fake_daemon.h"
#include "core/testing/log_capture.h"

namespace lumvale::daemon {
namespace {

namespace fs = std::filesystem;
using lumvale::testing::LogCapture;
using testing::FakeDaemon;

using Sidecar = testing::ClientSandbox;

TEST_F(Sidecar, reads_the_port_file_by_the_common_rule) {
  struct Case {
    std::string bytes;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"52011", 52011},
      {" 52011\n", 52011},
      {"+52011", 52011},
      {"0", 0},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"52011a", std::nullopt},
      {"65536", std::nullopt},
      {"\xff\xfe", std::nullopt},
      {"+", std::nullopt},
      // Only a port: the host is always 127.0.0.1, so a file naming another is refused.
      {"localhost:52011", std::nullopt},
      {"10.0.0.7:52011", std::nullopt},
      {"http://127.0.0.1:52011", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    write_port_bytes(c.bytes);
    EXPECT_EQ(read_daemon_port_file(), c.port);
  }
  fs::remove(daemon_port_file_path());
  EXPECT_EQ(read_daemon_port_file(), std::nullopt);
}

TEST(SameVaultRoot, compares_roots_after_trailing_slashes_only) {
  struct Case {
    std::optional<std::string> daemon_root;
    std::optional<std::string> own_root;
    bool same;
  };
  const Case cases[] = {
      {"D:/Vault/", "D:/Vault", true},
      {"/home/ann/Vault///", "/home/ann/Vault/", true},
      {"D:\\Vault\\", "D:\\Vault", false},  // only forward slashes are trimmed
      {"D:/vault", "D:/Vault", false},      // letter case counts
      {"/a/../Vault", "/Vault", false},     // no path resolution
      {std::nullopt, "/Vault", true},       // a daemon that names no vault
      {"", "/Vault", false},                // an empty root is a root
      {"/Vault", std::nullopt, false},      // never without an own root
      {std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.daemon_root.value_or("<none>") + " vs " + c.own_root.value_or("<none>"));
    EXPECT_EQ(same_vault_root(c.daemon_root, c.own_root), c.same);
  }
}

TEST_F(Sidecar, a_probe_accepts_only_a_readable_reply_of_this_vaults_daemon) {
  FakeDaemon daemon;
  struct Case {
    const char* what;
    FakeDaemon::Canned reply;
    bool found;
  };
  const Case cases[] = {
      {"this vault", {200, testing::status_body_for(vault_root())}, true},
      {"this vault with a trailing slash", {200, testing::status_body_for(vault_root() + "/")}, true},
      {"no vault named", {200, testing::status_body_for(std::nullopt)}, true},
      {"another vault", {200, testing::status_body_for("/elsewhere")}, false},
      {"an error status", {503, testing::status_body_for(vault_root())}, false},
      {"not found", {404, "", "text/plain"}, false},
      {"not a status", {200, R"({"running":true})"}, false},
      {"not JSON", {200, "hello", "text/plain"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    daemon.set_status(c.reply);
    EXPECT_EQ(probe_vault_daemon(daemon.port()).has_value(), c.found);
  }
}

TEST_F(Sidecar, a_daemon_of_another_vault_is_logged_and_refused) {
  FakeDaemon daemon;
  daemon.serve_vault("/elsewhere");
  LogCapture logs;
  EXPECT_FALSE(probe_vault_daemon(daemon.port()));
  EXPECT_TRUE(
      logs.contains("serves Some(\"/elsewhere\"), not this process's vault Some(\"" + vault_root() + "\")"))
      << "no warning";
}

TEST_F(Sidecar, without_an_own_vault_root_no_daemon_is_accepted) {
  set_vault_root("");
  FakeDaemon daemon;
  daemon.serve_vault(std::nullopt);
  LogCapture logs;
  EXPECT_FALSE(probe_vault_daemon(daemon.port()));
  EXPECT_TRUE(logs.contains("not this process's vault None"));
}

TEST_F(Sidecar, a_probe_of_a_port_where_nothing_listens_finds_nothing) {
  std::uint16_t dead_port;
  {
    FakeDaemon gone;
    dead_port = gone.port();
  }
  EXPECT_FALSE(probe_vault_daemon(dead_port));
  EXPECT_FALSE(probe_vault_daemon(0));
}

TEST_F(Sidecar, finds_the_port_files_daemon_and_leaves_a_stale_file_alone) {
  FakeDaemon daemon;
  daemon.serve_vault(vault_root());
  ASSERT_TRUE(write_daemon_port_file(daemon.port()).has_value());
  auto found = find_vault_daemon();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->port, daemon.port());
  EXPECT_EQ(found->status.pid, 42u);

  daemon.serve_vault("/elsewhere");
  EXPECT_FALSE(find_vault_daemon());
  EXPECT_EQ(read_daemon_port_file(), daemon.port());  // the caller decides about the file

  fs::remove(daemon_port_file_path());
  EXPECT_FALSE(find_vault_daemon());
}

TEST_F(Sidecar, the_app_is_never_opened_for_a_vault_named_by_LV_CONFIG_DIR) {
  const fs::path bundle = dir_.mkdir("home/Applications/Scribbet.app");
  EXPECT_EQ(installed_app_bundle_path(), bundle);
  EXPECT_FALSE(can_launch_installed_app());  // the sandbox sets LV_CONFIG_DIR
  env_.set("LV_CONFIG_DIR", "");
  EXPECT_FALSE(can_launch_installed_app());  // present, even empty
  env_.unset("LV_CONFIG_DIR");
  EXPECT_TRUE(can_launch_installed_app());
  fs::remove(bundle);
  EXPECT_FALSE(can_launch_installed_app());
}

TEST_F(Sidecar, spawns_a_daemon_after_removing_a_stale_port_file_and_waits_for_it) {
  FakeDaemon daemon;
  daemon.serve_vault(vault_root());
  std::uint16_t dead_port;
  {
    FakeDaemon gone;
    dead_port = gone.port();
  }
  ASSERT_TRUE(write_daemon_port_file(dead_port).has_value());
  SpawnOptions options;
  options.executable = fake_daemon_program();
  env_.set("FAKE_PORT", std::to_string(daemon.port()));

  LogCapture logs;
  auto port = spawn_ephemeral_daemon(30, options);
  ASSERT_TRUE(port.has_value()) << port.error().display();
  EXPECT_EQ(*port, daemon.port());
  EXPECT_EQ(lumvale::testing::read_file(args_file()), "daemon\n--port\n0\n--idle-shutdown\n30\n");
  EXPECT_TRUE(logs.has(spdlog::level::info, "Removing port file naming port " + std::to_string(dead_port) +
                                                " (not responding, or not this vault's daemon)"));
  EXPECT_TRUE(logs.contains("daemon --port 0 (idle_shutdown=Some(30))"));
  EXPECT_TRUE(logs.has(spdlog::level::info, "Daemon is ready on port " + std::to_string(daemon.port())));
}

TEST_F(Sidecar, spawn_without_idle_value_passes_no_idle_option) {
  FakeDaemon daemon;
  daemon.serve_vault(vault_root());
  SpawnOptions options;
  options.executable = fake_daemon_program();
  env_.set("FAKE_PORT", std::to_string(daemon.port()));
  auto port = spawn_ephemeral_daemon(std::nullopt, options);
  ASSERT_TRUE(port.has_value()) << port.error().display();
  EXPECT_EQ(lumvale::testing::read_file(args_file()), "daemon\n--port\n0\n");
}

TEST_F(Sidecar, a_spawn_that_never_becomes_ready_or_cannot_start_fails_with_its_chain) {
  SpawnOptions options;
  options.executable = fake_daemon_program();  // exits at once, writes no port file
  options.readiness_deadline = std::chrono::seconds(1);
  auto port = spawn_ephemeral_daemon(30, options);
  ASSERT_FALSE(port.has_value());
  EXPECT_EQ(port.error().display(), "Failed to spawn daemon: Daemon failed to start within 1 seconds");

  options.executable = dir_ / "no-such-program";
  port = spawn_ephemeral_daemon(30, options);
  ASSERT_FALSE(port.has_value());
  EXPECT_EQ(port.error().display().rfind("Failed to spawn daemon: Failed to spawn daemon process: ", 0), 0u)
      << port.error().display();
}

TEST(FindDaemonBinary, is_the_running_program) {
  auto binary = find_daemon_binary();
  ASSERT_TRUE(binary.has_value()) << binary.error().display();
  EXPECT_TRUE(fs::exists(*binary));
}

}  // namespace
}  // namespace lumvale::daemon
