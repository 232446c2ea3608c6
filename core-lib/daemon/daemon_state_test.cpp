#include "core-lib/daemon/daemon_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <future>

#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"

namespace lumvale::daemon {
namespace {

using namespace std::chrono_literals;
using lumvale::testing::LogCapture;
using lumvale::testing::read_file;
using lumvale::testing::TempDir;

constexpr auto kPatience = 30s;

bool all_digits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

class NewDaemonState : public ::testing::Test {
 protected:
  void SetUp() override { detail::reset_event_hub_for_testing(); }
  void TearDown() override { detail::reset_event_hub_for_testing(); }
  TempDir dir_;
};

TEST_F(NewDaemonState, starts_with_the_initial_values_and_writes_a_private_token_file) {
  LogCapture logs;
  const std::uint64_t before = unix_seconds_now();
  auto state = new_daemon_shared_state(dir_ / "app-tmp");
  const std::uint64_t after = unix_seconds_now();

  // The token: decimal nanoseconds, in the state and in the file.
  EXPECT_TRUE(all_digits(state->fda_token)) << state->fda_token;
  EXPECT_GE(state->fda_token.size(), 19u);  // nanoseconds since 1970 have 19 digits now
  const auto token_file = dir_ / "app-tmp" / ".fda-token";
  EXPECT_EQ(read_file(token_file), state->fda_token);
  struct stat info {};
  ASSERT_EQ(::stat(token_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(logs.has(spdlog::level::info, "FDA token written to " + token_file.string()));

  EXPECT_EQ(state->startup_stage(), std::optional<std::string>("Starting…"));
  EXPECT_EQ(state->registry.get(), nullptr);
  EXPECT_EQ(state->gpu_scheduler.get(), nullptr);
  EXPECT_EQ(state->ollama_sidecar.get(), nullptr);
  EXPECT_EQ(state->lantrel_sidecar.get(), nullptr);
  EXPECT_EQ(state->transcription_service.get(), nullptr);
  EXPECT_TRUE(state->worker_names.get().empty());
  EXPECT_TRUE(state->recent_completions.get().empty());
  EXPECT_FALSE(state->vlm_circuit_reason.get().has_value());
  EXPECT_FALSE(state->last_unload.get().has_value());
  for (const std::atomic<bool>* flag :
       {&state->workers_running, &state->stop_requested, &state->lantrel_warming, &state->vlm_circuit_open,
        &state->unloaded_by_daemon, state->preempt_requested.get(), state->transcription_active.get(),
        &state->recording_watch->active}) {
    EXPECT_FALSE(flag->load());
  }
  EXPECT_EQ(state->local_model_held_until.load(), 0u);
  EXPECT_EQ(state->gpu_tallies.success.load() + state->gpu_tallies.skipped.load() +
                state->gpu_tallies.failed.load(),
            0u);
  for (std::uint64_t t : {state->local_model_last_used.load(), state->heartbeat.load()}) {
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
  }
  EXPECT_FALSE(state->preempt_signal->wait_for(0ms));  // no wake-up pending
  EXPECT_EQ(state->event_subscriber_count(), 0u);
}

TEST_F(NewDaemonState, its_bus_is_the_hub_and_its_emitter_unless_a_hub_was_there_first) {
  auto state = new_daemon_shared_state(dir_ / "a");
  Subscriber sub = state->events->subscribe();
  EXPECT_EQ(state->event_subscriber_count(), 1u);
  state->emitter->emit("daemon-workers-starting", nlohmann::json::object());
  emit_event("incremental-update", nlohmann::json{{"count", 3}});
  std::vector<std::string> got;
  while (auto m = sub.try_next()) got.push_back(std::get<DaemonEvent>(*m).event);
  EXPECT_EQ(got, (std::vector<std::string>{"daemon-workers-starting", "incremental-update"}));

  // A second state keeps its own bus; the hub stays with the first.
  auto second = new_daemon_shared_state(dir_ / "b");
  Subscriber on_second = second->events->subscribe();
  emit_event("incremental-update", nlohmann::json::object());
  EXPECT_TRUE(sub.try_next().has_value());
  EXPECT_FALSE(on_second.try_next().has_value());
  EXPECT_NE(state->fda_token, "");
}

TEST_F(NewDaemonState, a_token_that_cannot_be_written_is_logged_and_still_kept) {
  const auto blocker = dir_.write("not-a-folder", "x");  // a file where the folder should be
  LogCapture logs;
  auto state = new_daemon_shared_state(blocker);
  EXPECT_TRUE(all_digits(state->fda_token));
  EXPECT_TRUE(logs.contains("Failed to write FDA token: "));
  EXPECT_EQ(read_file(blocker), "x");
}

TEST_F(NewDaemonState, a_token_file_of_an_earlier_run_is_replaced_and_narrowed) {
  const auto old = dir_.write("app-tmp/.fda-token", "old token that is longer than a new one");
  ASSERT_EQ(::chmod((dir_ / "app-tmp").c_str(), 0700), 0);  // as the earlier run made it
  ASSERT_EQ(::chmod(old.c_str(), 0644), 0);
  auto written = write_fda_token(dir_ / "app-tmp", "123");
  ASSERT_TRUE(written.has_value()) << written.error().display();
  EXPECT_EQ(read_file(old), "123");
  struct stat info {};
  ASSERT_EQ(::stat(old.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(NewDaemonState, a_folder_another_user_could_use_gets_no_token) {
  // Made first by someone else and open to all: using it would let them swap the token.
  const auto planted = dir_.mkdir("app-tmp");
  ASSERT_EQ(::chmod(planted.c_str(), 0777), 0);
  auto written = write_fda_token(planted, "123");
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().display().find("mode 0777"), std::string::npos) << written.error().display();
  EXPECT_FALSE(std::filesystem::exists(planted / ".fda-token"));
  EXPECT_TRUE(std::filesystem::is_empty(planted));
}

TEST(DaemonState, the_startup_stage_moves_through_its_values_to_none) {
  auto bus = EventBus::create();
  DaemonState state(bus, bus_emitter(bus), "1");
  for (const char* stage : {"Opening the registry index…", "Catching the index up with your vault…"}) {
    state.set_startup_stage(std::string(stage));
    EXPECT_EQ(state.startup_stage(), std::optional<std::string>(stage));
  }
  state.set_startup_stage(std::nullopt);
  EXPECT_EQ(state.startup_stage(), std::nullopt);
}

TEST(WakeSignal, keeps_one_wake_up_for_the_next_waiter) {
  WakeSignal signal;
  signal.notify();
  signal.notify();  // still only one pending
  EXPECT_TRUE(signal.wait_for(0ms));
  EXPECT_FALSE(signal.wait_for(0ms));

  auto waiter = std::async(std::launch::async, [&] { return signal.wait_for(kPatience); });
  signal.notify();
  ASSERT_EQ(waiter.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(waiter.get());

  std::stop_source stop;
  auto stopped = std::async(std::launch::async, [&] { return signal.wait(stop.get_token()); });
  stop.request_stop();
  ASSERT_EQ(stopped.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(stopped.get());
}

TEST(DeclinedVaultFolder, keeps_the_last_folder_stored) {
  set_declined_vault_folder("/home/a/Scribbet");
  EXPECT_EQ(declined_vault_folder(), std::optional<std::string>("/home/a/Scribbet"));
  set_declined_vault_folder("/home/a/Other");
  EXPECT_EQ(declined_vault_folder(), std::optional<std::string>("/home/a/Other"));
}

}  // namespace
}  // namespace lumvale::daemon
