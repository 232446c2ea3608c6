#include "core-lib/services/migrations/caption_unreachable_retry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core-lib/services/registry_index.h"
#include "core/models/asset/note_lock.h"
#include "core/testing/temp_dir.h"

namespace lumvale::services {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// A process id that no longer runs: a child started, ended and reaped.
int dead_pid() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST(RequeueCaptions, puts_notes_left_processing_back_to_pending_unless_a_lock_holds) {
  testing::TempDir dir;
  const fs::path db_path = dir / "registry_index.sqlite";
  auto index = open_registry_index(db_path, dir.mkdir("Registry"));
  ASSERT_TRUE(index.has_value()) << index.error().display();

  const std::string head = "---\nstatus: processing\nvisual_status: processing\n";
  const std::string now = std::to_string(::time(nullptr));
  struct Note {
    std::string name;
    std::string text;  // "" = not on disk
    bool rewritten;
  };
  const Note notes[] = {
      {"free.md", head + "---\n\n  Body text.  \n\n", true},
      {"stale.md", head + "lock: " + asset::lock_host_name() + ":" + std::to_string(dead_pid()) + ":" + now +
                       "\n---\n",
       true},
      {"held.md", head + "lock: " + asset::make_lock_value() + "\n---\nbody\n", false},
      {"missing.md", "", false},
      {"no-front-matter.md", "just text\n", false},
      {"unsplittable.md", head + "---", false},
  };
  {
    auto conn = (*index)->lock();
    for (const auto& n : notes) {
      if (!n.text.empty()) dir.write(n.name, n.text);
      auto stmt = conn->prepare(
          "INSERT INTO registry_items (file_path, item_type, visual_status) VALUES (?1, 'photo', 'processing')");
      ASSERT_TRUE(stmt.has_value());
      ASSERT_TRUE(stmt->bind_text(1, (dir / n.name).string()).has_value());
      ASSERT_TRUE(stmt->run().has_value());
    }
  }
  auto count = requeue_processing_captions(db_path);
  ASSERT_TRUE(count.has_value()) << count.error().display();
  EXPECT_EQ(*count, 2u);
  for (const auto& n : notes) {
    SCOPED_TRACE(n.name);
    if (n.text.empty()) {
      EXPECT_FALSE(fs::exists(dir / n.name));
      continue;
    }
    const std::string after = read_file(dir / n.name);
    if (!n.rewritten) {
      EXPECT_EQ(after, n.text);
      continue;
    }
    EXPECT_NE(after.find("status: pending\n"), std::string::npos) << after;
    EXPECT_NE(after.find("visual_status: pending\n"), std::string::npos) << after;
    EXPECT_EQ(after.find("lock:"), std::string::npos) << after;
  }
  EXPECT_EQ(read_file(dir / "free.md"), "---\nstatus: pending\nvisual_status: pending\n---\n\nBody text.\n");
  EXPECT_FALSE(fs::exists(dir / "free.tmp"));
}

TEST(RequeueCaptions, a_missing_index_is_an_error_and_creates_nothing) {
  testing::TempDir dir;
  auto count = requeue_processing_captions(dir / "nope.sqlite");
  EXPECT_FALSE(count.has_value());
  EXPECT_FALSE(fs::exists(dir / "nope.sqlite"));
}

}  // namespace
}  // namespace lumvale::services
