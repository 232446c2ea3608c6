// The registry index must survive its writer being killed at any moment of a full
// rebuild or a catch-up: the next open succeeds, the old rows are still whole, and the
// start-up pass (rebuild or catch-up) leaves exactly one row per note and one
// full-text row per note with text.
//
// The writer is this test binary started again in a child process (fork, then exec,
// so the child gets a fresh thread pool rather than a copy of the parent's), running
// only RegistryCrashChild.run_until_killed. Its progress callback writes a marker file
// when the build reaches the chosen step and then waits there to be killed, holding
// whatever transaction the step holds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core-lib/services/config_service.h"
#include "core-lib/services/registry_catch_up.h"
#include "core-lib/services/registry_index.h"
#include "core-lib/services/registry_rebuild.h"
#include "core/testing/temp_dir.h"
#include "platform/testing/scoped_env.h"

namespace lumvale::services {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildMode = "LV_CRASH_CHILD_MODE";  // "rebuild" or "catch_up"
constexpr const char* kChildStopAt = "LV_CRASH_CHILD_STOP_AT";
constexpr const char* kChildMarker = "LV_CRASH_CHILD_MARKER";
constexpr const char* kChildDatabase = "LV_CRASH_CHILD_DATABASE";
constexpr const char* kChildRegistry = "LV_CRASH_CHILD_REGISTRY";

// Only runs as the child of a crash case; in a normal run there is nothing to do.
TEST(RegistryCrashChild, run_until_killed) {
  const char* mode = std::getenv(kChildMode);
  if (!mode) GTEST_SKIP() << "runs only as the writer of a crash case";
  const std::string stop_at = std::getenv(kChildStopAt);
  const fs::path marker = std::getenv(kChildMarker);
  auto opened = open_registry_index(std::getenv(kChildDatabase), std::getenv(kChildRegistry));
  ASSERT_TRUE(opened) << opened.error().display();

  // Written whole and renamed, so the parent never reads a half-written marker.
  auto reached = [&](std::string_view text) {
    const fs::path part = marker.string() + ".part";
    std::ofstream(part) << text;
    fs::rename(part, marker);
    for (;;) ::pause();
  };
  IndexProgress progress = [&](std::uint32_t, std::string_view message) {
    if (message.starts_with(stop_at)) reached(message);
  };
  if (std::string_view(mode) == "rebuild")
    (void)run_full_rebuild(**opened, progress);
  else
    (void)run_incremental_update(**opened, progress);
  reached("finished");  // the parent reports a writer that ran past its step
}

class RegistryCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
      env_.set(v, (dir_ / "home").string());
    env_.set("LV_CONFIG_DIR", dir_.mkdir("vault/.scribbet").string());
    env_.set("LV_LOG", "warn");
    clear_config_cache();
  }
  void TearDown() override { clear_config_cache(); }

  fs::path database() const { return dir_ / "state/registry_index.sqlite"; }
  fs::path registry() const { return dir_ / "vault/Registry"; }

  // Notes first..last-1: photos with captions, voice memos with transcripts, and
  // every fifth without any text (no full-text row).
  void write_notes(int first, int last) {
    for (int i = first; i < last; ++i) {
      const bool voice = i % 2 == 1;
      std::string fields = fmt::format("captured_at: 2024-01-01T00:{:02}:{:02}Z\n", (i / 60) % 60, i % 60);
      if (i % 5 != 0) fields += voice ? fmt::format("transcription: memo number {} about lanterns\n", i)
                                      : fmt::format("caption: photo number {} of a lantern\n", i);
      if (!voice) fields += fmt::format("photo_uuid: UUID-{}\n", i);
      dir_.write(fmt::format("vault/Registry/ann/{}/2024/n{:04}.md", voice ? "voice" : "photos", i),
                 "---\nstatus: done\n" + fields + "---\n");
    }
  }
  static std::int64_t texts_in(int first, int last) {
    std::int64_t n = 0;
    for (int i = first; i < last; ++i) n += i % 5 != 0;
    return n;
  }

  std::shared_ptr<RegistryIndex> open() {
    auto opened = open_registry_index(database(), registry());
    EXPECT_TRUE(opened) << opened.error().display();
    return opened ? *opened : nullptr;
  }

  // The daemon's start-up: a full rebuild when the index asks for one, else a catch-up.
  void start_up(RegistryIndex& index) {
    if (needs_full_rebuild(index) || registry_index_is_empty(index)) {
      auto done = run_full_rebuild(index, {});
      ASSERT_TRUE(done) << done.error().display();
    } else {
      auto done = run_incremental_update(index, {});
      ASSERT_TRUE(done) << done.error().display();
    }
  }

  std::int64_t count(RegistryIndex& index, std::string_view sql) {
    auto c = index.lock();
    auto q = c->prepare(sql);
    EXPECT_TRUE(q) << q.error().display();
    if (!q) return -1;
    auto step = q->step();
    EXPECT_TRUE(step) << step.error().display();
    return q->column_int64(0);
  }

  void expect_rows(RegistryIndex& index, std::int64_t notes, std::int64_t texts) {
    EXPECT_EQ(count(index, "SELECT count(*) FROM registry_items"), notes);
    EXPECT_EQ(count(index, "SELECT count(DISTINCT file_path) FROM registry_items"), notes);
    EXPECT_EQ(count(index, "SELECT count(*) FROM registry_fts"), texts);
    EXPECT_EQ(count(index, "SELECT count(*) FROM registry_fts f JOIN registry_items i ON i.rowid = f.rowid "
                           "AND i.file_path = f.file_path"),
              texts);
    EXPECT_EQ(count(index, "SELECT count(*) FROM registry_fts WHERE registry_fts MATCH 'lantern OR lanterns'"),
              texts);
  }

  // Starts the writer, waits until it reports `stop_at` (or finished), kills it.
  void run_writer_and_kill(std::string_view mode, std::string_view stop_at) {
    const fs::path marker = dir_ / "reached";
    fs::remove(marker);
    platform::testing::ScopedEnv child_env;
    child_env.set(kChildMode, std::string(mode));
    child_env.set(kChildStopAt, std::string(stop_at));
    child_env.set(kChildMarker, marker.string());
    child_env.set(kChildDatabase, database().string());
    child_env.set(kChildRegistry, registry().string());

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::execl("/proc/self/exe", "lv_core_lib_tests", "--gtest_filter=RegistryCrashChild.run_until_killed",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int status = 0;
    bool exited = false;
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!exited) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    ASSERT_FALSE(exited) << "the writer ended on its own, status " << status;
    ASSERT_TRUE(fs::exists(marker)) << "the writer never reached " << stop_at;
    EXPECT_EQ(lumvale::testing::read_file(marker).substr(0, stop_at.size()), stop_at);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }

  lumvale::testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
};

TEST_F(RegistryCrash, a_rebuild_killed_at_any_step_leaves_the_old_index_whole) {
  // Steps of the rebuild: the shadow table is being filled; the swap transaction has
  // dropped the old table; the indexes are being recreated; the metadata is written.
  const char* steps[] = {"Found ", "Inserting into index...", "Swapping tables...", "Recreating indexes...",
                         "Finalizing index..."};
  write_notes(0, 300);
  {
    auto index = open();
    ASSERT_TRUE(index);
    start_up(*index);
    expect_rows(*index, 300, texts_in(0, 300));
  }
  int written = 300;
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    write_notes(written, written + 40);
    run_writer_and_kill("rebuild", step);
    auto index = open();
    ASSERT_TRUE(index);
    expect_rows(*index, written, texts_in(0, written));  // the swap happened whole or not at all
    written += 40;
    start_up(*index);
    expect_rows(*index, written, texts_in(0, written));
  }
}

TEST_F(RegistryCrash, a_first_rebuild_killed_half_way_is_redone_at_the_next_start) {
  write_notes(0, 300);
  run_writer_and_kill("rebuild", "Inserting into index...");
  auto index = open();
  ASSERT_TRUE(index);
  EXPECT_EQ(count(*index, "SELECT count(*) FROM registry_items"), 0);
  start_up(*index);
  expect_rows(*index, 300, texts_in(0, 300));
}

TEST_F(RegistryCrash, a_catch_up_killed_between_batches_is_finished_by_the_next_one) {
  write_notes(0, 200);
  {
    auto index = open();
    ASSERT_TRUE(index);
    start_up(*index);
  }
  // More new notes than one batch: the kill lands inside the second transaction.
  const int added = static_cast<int>(kCatchUpBatchSize) + 150;
  write_notes(200, 200 + added);
  run_writer_and_kill("catch_up", fmt::format("Re-indexing... ({}/", kCatchUpBatchSize + 100));

  auto index = open();
  ASSERT_TRUE(index);
  // The first batch is committed; which notes it held is the listing's order.
  expect_rows(*index, 200 + static_cast<std::int64_t>(kCatchUpBatchSize),
              count(*index, "SELECT count(*) FROM registry_items WHERE caption IS NOT NULL OR transcription IS NOT NULL"));
  start_up(*index);
  expect_rows(*index, 200 + added, texts_in(0, 200 + added));
}

}  // namespace
}  // namespace lumvale::services
