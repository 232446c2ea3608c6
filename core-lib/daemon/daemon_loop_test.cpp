#include "core-lib/daemon/daemon_loop.h"

#include <gtest/gtest.h>

#include "core-lib/utils/folder_changes.h"
#include "core-lib/utils/log_limiter.h"

namespace lumvale::daemon {
namespace {

using namespace std::chrono_literals;

TEST(DaemonLoop, only_media_changes_under_the_registry_count) {
  const std::pair<const char*, bool> cases[] = {
      {"Registry/Alice/photos/2025/img.jpg", true}, {"Registry\\Bob\\voice\\memo.md", true},
      {"Registry/media/clip.md", true},             {"Registry/Alice/photographs/x", false},
      {"Notes/photos/x.md", false},                 {"Registry-old/photos/x", false},
      {"Registry", false},
  };
  for (const auto& [path, relevant] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(is_relevant_media_change(path), relevant);
  }
}

TEST(DaemonLoop, updates_without_a_live_watch_on_changes_first_and_hourly) {
  EXPECT_TRUE(should_run_incremental_update(false, false, 1s));
  EXPECT_TRUE(should_run_incremental_update(true, true, 1s));
  EXPECT_TRUE(should_run_incremental_update(true, false, std::nullopt));
  EXPECT_FALSE(should_run_incremental_update(true, false, 3599s));
  EXPECT_TRUE(should_run_incremental_update(true, false, 3600s));
}

TEST(FolderChanges, are_taken_in_component_order_with_the_overflow_flag) {
  utils::PendingFolderChanges store;
  store.add("Registry-old/x");
  store.add("Registry/x");
  store.add("Registry/x");
  auto taken = utils::take_pending_folder_changes(store);
  EXPECT_EQ(taken.paths, (std::vector<std::string>{"Registry/x", "Registry-old/x"}));
  EXPECT_FALSE(taken.overflowed);

  for (std::size_t i = 0; i <= utils::PendingFolderChanges::kMaxPaths; ++i) store.add("p/" + std::to_string(i));
  taken = utils::take_pending_folder_changes(store);
  EXPECT_TRUE(taken.paths.empty());
  EXPECT_TRUE(taken.overflowed);
  EXPECT_FALSE(utils::take_pending_folder_changes(store).overflowed) << "taking resets the flag";
}

TEST(LogLimiter, lets_a_line_through_when_its_text_changes) {
  EXPECT_TRUE(utils::once_per_ten_minutes("test.key", "a"));
  EXPECT_TRUE(utils::once_per_ten_minutes("test.key", "b"));
  EXPECT_FALSE(utils::once_per_ten_minutes("test.key", "b"));
}

}  // namespace
}  // namespace lumvale::daemon
