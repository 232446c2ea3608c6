// Test fixture for the client side of the daemon: a sandboxed process whose
// configuration names a vault root, the vault's port file, and a stand-in for the
// program's own executable to start as an "ephemeral daemon".
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core-lib/daemon/port_file.h"
#include "core-lib/daemon/testing/daemon_sandbox.h"

namespace lumvale::daemon::testing {

class ClientSandbox : public DaemonSandbox {
 protected:
  void SetUp() override {
    DaemonSandbox::SetUp();
    set_vault_root(vault_root());
  }

  std::string vault_root() const { return (dir_ / "vault").string(); }

  void set_vault_root(const std::string& root) {
    auto config = reload();
    config.lumvale_path = root;
    ASSERT_TRUE(services::save_app_config(config).has_value());
    services::clear_config_cache();
  }

  void write_port_bytes(std::string_view bytes) {
    std::ofstream(daemon_port_file_path(), std::ios::binary) << bytes;
  }

  // Records its arguments in args_file(), then, when FAKE_PORT is set, writes that
  // port into the port file a moment later, as a daemon does once it listens.
  std::filesystem::path fake_daemon_program() {
    const std::filesystem::path script = dir_.write("fake-daemon.sh",
                                                    "#!/bin/sh\n"
                                                    "printf '%s\\n' \"$@\" > \"$FAKE_ARGS_FILE\"\n"
                                                    "[ -n \"$FAKE_PORT\" ] || exit 0\n"
                                                    "sleep 0.3\n"
                                                    "printf '%s' \"$FAKE_PORT\" > \"$FAKE_PORT_FILE.tmp\"\n"
                                                    "mv \"$FAKE_PORT_FILE.tmp\" \"$FAKE_PORT_FILE\"\n");
    ::chmod(script.c_str(), 0755);
    env_.set("FAKE_ARGS_FILE", args_file().string());
    env_.set("FAKE_PORT_FILE", daemon_port_file_path().string());
    return script;
  }
  std::filesystem::path args_file() const { return dir_ / "fake-daemon-args"; }
};

}  // namespace lumvale::daemon::testing
