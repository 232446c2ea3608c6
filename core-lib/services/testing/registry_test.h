// Test fixtures for the registry index: a private home and vault (RegistryEnvTest),
// and an open index over it with a few query helpers (RegistryTest).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core-lib/services/config_service.h"
#include "core-lib/services/registry_index.h"
#include "core/testing/temp_dir.h"
#include "platform/testing/scoped_env.h"

namespace lumvale::services {

class RegistryEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
      env_.set(v, (dir_ / "home").string());
    env_.set("LV_CONFIG_DIR", dir_.mkdir("vault/.scribbet").string());
    clear_config_cache();
  }
  void TearDown() override { clear_config_cache(); }

  std::filesystem::path db_path() const { return dir_ / "state/registry_index.sqlite"; }

  lumvale::testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
};

class RegistryTest : public RegistryEnvTest {
 protected:
  void SetUp() override {
    RegistryEnvTest::SetUp();
    auto opened = open_registry_index(db_path(), dir_ / "vault/Registry");
    ASSERT_TRUE(opened) << opened.error().display();
    index_ = *opened;
  }

  // An item note below the registry folder: "status: done" and `fields`.
  std::filesystem::path note(std::string_view rel, std::string_view fields) {
    return dir_.write("vault/Registry/" + std::string(rel), "---\nstatus: done\n" + std::string(fields) + "---\n");
  }
  // The first column of the first row, as a number.
  std::int64_t count(std::string_view sql) {
    auto c = index_->lock();
    auto q = c->prepare(sql);
    EXPECT_TRUE(q) << q.error().display();
    EXPECT_TRUE(q->step());
    return q->column_int64(0);
  }
  // Every row, its columns joined with '|' (NULL as "NULL").
  std::vector<std::string> rows(std::string_view sql) {
    auto c = index_->lock();
    auto q = c->prepare(sql);
    EXPECT_TRUE(q) << q.error().display();
    std::vector<std::string> out;
    if (!q) return out;
    while (true) {
      auto step = q->step();
      if (!step || *step == utils::Statement::Step::done) break;
      std::string row;
      for (int i = 0; i < q->column_count(); ++i)
        row += (i ? "|" : "") + (q->column_is_null(i) ? std::string("NULL") : std::string(q->column_text(i)));
      out.push_back(row);
    }
    return out;
  }

  std::shared_ptr<RegistryIndex> index_;
};

}  // namespace lumvale::services
