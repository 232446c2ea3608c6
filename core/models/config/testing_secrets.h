// Test helpers for the credentials of the configuration: the OS secret store moved
// into a private temporary home (its file form; the session bus is hidden), and an
// in-memory store that can be told to fail.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/models/config/credentials.h"
#include "core/testing/temp_dir.h"
#include "platform/secret_store.h"
#include "platform/testing/scoped_env.h"

namespace lumvale::config::testing {

// While alive, the OS secret store keeps its entries below a temporary folder.
class PrivateSecretHome {
 public:
  PrivateSecretHome() {
    env_.set("HOME", (dir_ / "home").string());
    env_.set("XDG_DATA_HOME", (dir_ / "data").string());
    env_.unset("DBUS_SESSION_BUS_ADDRESS");
    platform::reset_secret_store_for_tests();
  }
  ~PrivateSecretHome() { platform::reset_secret_store_for_tests(); }

 private:
  lumvale::testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
};

class MemorySecretStore final : public SecretStore {
 public:
  Result<void> put(std::string_view name, std::string_view value) override {
    if (fail_put) return fail("the keyring is locked");
    entries[std::string(name)] = std::string(value);
    return {};
  }
  Result<std::optional<std::string>> get(std::string_view name) override {
    if (fail_get) return fail("the keyring is locked");
    auto it = entries.find(std::string(name));
    if (it == entries.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }

  std::map<std::string, std::string> entries;
  bool fail_put = false;
  bool fail_get = false;
};

}  // namespace lumvale::config::testing
