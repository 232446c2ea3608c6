#include "core-lib/daemon/daemon_helpers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "platform/testing/scoped_env.h"

namespace lumvale::daemon {
namespace {

int ended_pid() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST(DaemonHelpers, app_pid_from_env_opens_only_a_well_formed_running_process) {
  platform::testing::ScopedEnv env;
  const std::string me = std::to_string(::getpid());
  struct Case {
    std::optional<std::string> value;
    bool opens;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {" " + me + " ", true},
      {"+" + me, true},
      {"-" + me, false},
      {me + "x", false},
      {"", false},
      {"+", false},
      {"4294967296", false},
      {"0", false},
      {std::to_string(ended_pid()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    env.set("LV_APP_PID", c.value);
    auto handle = app_pid_from_env();
    EXPECT_EQ(handle.has_value(), c.opens);
    if (handle) {
      EXPECT_EQ(app_process_label(*handle), "the app's process handle");
    }
  }
}

TEST(DaemonHelpers, port_cell_and_recording_state) {
  EXPECT_EQ(runtime_watch_port(), 0);
  set_runtime_watch_port(21437);
  EXPECT_EQ(runtime_watch_port(), 21437);

  platform::testing::ScopedEnv env;
  env.unset("HOME");
  auto state = live_recording_state();
  EXPECT_EQ(state.capture_folder, "/Library/Group Containers/group.com.apple.VoiceMemos.shared/Recordings/Capture");
  EXPECT_EQ(state.needed, 5.0);
  EXPECT_EQ(state.overlap, 1.0);
  EXPECT_EQ(state.last_offset, 0.0);
  env.set("HOME", "/home/ann");
  EXPECT_TRUE(live_recording_state().capture_folder.starts_with("/home/ann/Library/"));
}

TEST(DaemonHelpers, tools_sort_by_name_bytes_keeping_the_answers_order_for_ties) {
  auto tools = nlohmann::json::parse(R"([
    {"name": "search", "i": 0}, {"name": "_private", "i": 1}, {"name": "Zed", "i": 2},
    {"i": 3}, {"name": 7, "i": 4}, {"name": "search", "i": 5}, {"name": "sea", "i": 6},
    {"name": "9lives", "i": 7}, "not an object"
  ])");
  std::vector<nlohmann::json> list(tools.begin(), tools.end());
  std::stable_sort(list.begin(), list.end(), tool_name_precedes);
  std::vector<std::string> order;
  for (const auto& t : list) order.push_back(t.is_object() ? std::to_string(t.value("i", -1)) : "x");
  EXPECT_EQ(order, (std::vector<std::string>{"3", "4", "x", "7", "2", "1", "6", "0", "5"}));
}

}  // namespace
}  // namespace lumvale::daemon
