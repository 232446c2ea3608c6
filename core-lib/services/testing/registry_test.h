// A test fixture with a private home and vault and an open registry index over it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "core-lib/services/config_service.h"
#include "core-lib/services/registry_index.h"
#include "core/testing/temp_dir.h"
#include "platform/testing/scoped_env.h"

namespace lumvale::services {

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
      env_.set(v, (dir_ / "home").string());
    env_.set("LV_CONFIG_DIR", dir_.mkdir("vault/.scribbet").string());
    clear_config_cache();
    auto opened = open_registry_index(dir_ / "state/registry_index.sqlite", dir_ / "vault/Registry");
    ASSERT_TRUE(opened) << opened.error().display();
    index_ = *opened;
  }
  void TearDown() override { clear_config_cache(); }

  lumvale::testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
  std::shared_ptr<RegistryIndex> index_;
};

}  // namespace lumvale::services
