#include "core-lib/utils/atomic_write.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/temp_dir.h"

namespace lumvale::utils {
namespace {

namespace fs = std::filesystem;
using lumvale::testing::read_file;
using lumvale::testing::TempDir;

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

TEST(AtomicWrite, temp_path_replaces_the_extension) {
  struct Case {
    const char* target;
    const char* temp;
  };
  const Case cases[] = {
      {"memo.md", "memo.tmp"},
      {"notes", "notes.tmp"},
      {".gitignore", ".gitignore.tmp"},
      {"dir/a.b.json", "dir/a.b.tmp"},
      {"dir.d/notes", "dir.d/notes.tmp"},
      {"trailing.", "trailing.tmp"},
      {"..hidden", "..tmp"},
      {"/vault/.config/app.json", "/vault/.config/app.tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(atomic_temp_path(c.target), fs::path(c.temp));
  }
}

TEST(AtomicWrite, creates_missing_folders_and_leaves_only_the_target) {
  TempDir dir;
  const fs::path target = dir / "a/b/c/x.json";
  ASSERT_TRUE(atomic_write(target, "{\"n\":1}\n"));
  EXPECT_EQ(read_file(target), "{\"n\":1}\n");
  EXPECT_EQ(names_in(dir / "a/b/c"), std::set<std::string>{"x.json"});

  // Replacing: binary content kept byte for byte, and empty content gives an empty file.
  const std::string binary("\0\xFF\r\n", 4);
  ASSERT_TRUE(atomic_write(target, binary));
  EXPECT_EQ(read_file(target), binary);
  ASSERT_TRUE(atomic_write(target, ""));
  EXPECT_TRUE(fs::is_regular_file(target));
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_EQ(names_in(dir / "a/b/c"), std::set<std::string>{"x.json"});
}

TEST(AtomicWrite, writes_a_name_without_a_folder_into_the_working_folder) {
  TempDir dir;
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  const auto result = atomic_write("plain.txt", "hello");
  fs::current_path(previous);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(read_file(dir / "plain.txt"), "hello");
}

TEST(AtomicWrite, reports_a_parent_that_cannot_be_created) {
  TempDir dir;
  const fs::path blocker = dir.write("blocker", "a file, not a folder");
  const auto result = atomic_write(blocker / "sub/x.json", "{}");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().outer(), "Failed to create parent directory");
  EXPECT_EQ(read_file(blocker), "a file, not a folder");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"blocker"});
}

TEST(AtomicWrite, keeps_the_target_when_the_temporary_file_cannot_be_written) {
  TempDir dir;
  const fs::path target = dir.write("memo.md", "old");

  // Something that is not a file where the temporary file goes.
  dir.write("memo.tmp/inside", "x");
  auto result = atomic_write(target, "new");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().outer(), "Failed to write to temporary file");
  EXPECT_EQ(read_file(target), "old");
  fs::remove_all(dir / "memo.tmp");

  // A symbolic link there is refused, not followed onto another file.
  const fs::path elsewhere = dir.write("elsewhere.txt", "keep me");
  fs::create_symlink(elsewhere, dir / "memo.tmp");
  result = atomic_write(target, "new");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().outer(), "Failed to write to temporary file");
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(read_file(elsewhere), "keep me");
}

TEST(AtomicWrite, gives_up_after_five_renames_and_removes_the_temporary_file) {
  TempDir dir;
  // A non-empty folder at the target: every rename onto it fails.
  const fs::path target = dir / "a.json";
  dir.write("a.json/kept.txt", "kept");
  const auto result = atomic_write(target, "new");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().outer(),
            "could not replace " + target.string() +
                " after 5 attempts — on Windows this is usually another process holding the file open "
                "(antivirus, a search indexer, a sync agent); the original is unchanged");
  EXPECT_TRUE(result.error().code()) << "the rename's own error is kept";
  EXPECT_EQ(read_file(target / "kept.txt"), "kept");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"a.json"});
  EXPECT_EQ(detail::atomic_write_locks_in_use(), 0u);
}

// Content that tells which target and which write it belongs to, and whether it is whole.
std::string content_for(char kind, int writer, int round) {
  return std::string(1, kind) + ":" + std::to_string(writer) + ":" + std::to_string(round) + ":" +
         std::string(32 * 1024, kind) + "\n";
}

bool is_whole_content_of(const std::string& text, char kind) {
  int writer = 0, round = 0;
  if (std::sscanf(text.c_str(), "%*c:%d:%d:", &writer, &round) != 2) return false;
  return text == content_for(kind, writer, round);
}

TEST(AtomicWrite, targets_sharing_a_temporary_file_never_get_each_others_content) {
  TempDir dir;
  const fs::path json = dir / "a.json";
  const fs::path md = dir / "a.md";
  ASSERT_EQ(atomic_temp_path(json), atomic_temp_path(md));
  ASSERT_TRUE(atomic_write(json, content_for('j', 0, 0)));
  ASSERT_TRUE(atomic_write(md, content_for('m', 0, 0)));

  constexpr int kRounds = 20;
  std::atomic<int> writers_left = 4;
  std::atomic<int> bad_writes = 0;
  std::atomic<int> bad_reads = 0;
  {
    std::vector<std::jthread> threads;
    for (int writer = 1; writer <= 4; ++writer) {
      threads.emplace_back([&, writer] {
        const bool is_json = writer % 2 == 0;
        for (int round = 0; round < kRounds; ++round) {
          if (!atomic_write(is_json ? json : md, content_for(is_json ? 'j' : 'm', writer, round)))
            ++bad_writes;
        }
        --writers_left;
      });
    }
    threads.emplace_back([&] {
      while (writers_left > 0) {
        if (!is_whole_content_of(read_file(json), 'j')) ++bad_reads;
        if (!is_whole_content_of(read_file(md), 'm')) ++bad_reads;
      }
    });
  }
  EXPECT_EQ(bad_writes, 0);
  EXPECT_EQ(bad_reads, 0);
  EXPECT_TRUE(is_whole_content_of(read_file(json), 'j'));
  EXPECT_TRUE(is_whole_content_of(read_file(md), 'm'));
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a.json", "a.md"}));
  EXPECT_EQ(detail::atomic_write_locks_in_use(), 0u);
}

TEST(AtomicWrite, if_changed_writes_only_a_different_text) {
  TempDir dir;
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  struct Case {
    const char* name;
    std::optional<std::string> existing;  // none: no file
    std::string text;
    bool unchanged;
  };
  const Case cases[] = {
      {"same", "title: x\n", "title: x\n", true},
      {"same and empty", "", "", true},
      {"one more newline", "title: x", "title: x\n", false},
      {"one newline less", "title: x\n", "title: x", false},
      {"missing", std::nullopt, "title: x\n", false},
      {"same bytes but not UTF-8", "caf\xE9", "caf\xE9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir / (std::string(c.name) + ".md");
    if (c.existing) {
      dir.write(std::string(c.name) + ".md", *c.existing);
      fs::last_write_time(target, old_time);
    }
    const auto result = atomic_write_if_changed(target, c.text);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, c.unchanged);
    EXPECT_EQ(read_file(target), c.text);
    if (c.existing) {
      EXPECT_EQ(fs::last_write_time(target) == old_time, c.unchanged);
    }
  }
}

struct Owned {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  bool operator==(const Owned&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Owned& o) {
  return out << std::oct << o.mode << std::dec << " " << o.uid << ":" << o.gid;
}

std::optional<Owned> owned(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return Owned{static_cast<mode_t>(st.st_mode & 07777), st.st_uid, st.st_gid};
}

// Sets the umask for one test and puts it back after.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

TEST(AtomicWrite, a_replaced_file_keeps_its_mode_and_a_new_one_gets_the_usual_mode) {
  ScopedUmask umask(022);
  struct Case {
    const char* name;
    std::optional<mode_t> existing;  // none: no file before
    FileAccess access;
    mode_t expected;
  };
  const Case cases[] = {
      {"private note", 0600, FileAccess::keep, 0600},
      {"group-readable", 0640, FileAccess::keep, 0640},
      {"group-writable, wider than the umask", 0664, FileAccess::keep, 0664},
      {"read-only", 0400, FileAccess::keep, 0400},
      {"plain", 0644, FileAccess::keep, 0644},
      {"new: umask applied", std::nullopt, FileAccess::keep, 0644},
      {"private state over a wide file", 0644, FileAccess::owner_only, 0600},
      {"private state, new", std::nullopt, FileAccess::owner_only, 0600},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir / (std::string(c.name) + ".md");
    if (c.existing) {
      dir.write(target.filename().string(), "old");
      ASSERT_EQ(::chmod(target.c_str(), *c.existing), 0);
    }
    for (const char* text : {"new", "newer"}) {  // the second write replaces the first's file
      const auto result = atomic_write(target, text, c.access);
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_EQ(read_file(target), text);
      ASSERT_TRUE(owned(target));
      EXPECT_EQ(owned(target)->mode, c.expected);
    }
  }

  // Another umask is honoured for new files, and a leftover temporary file with wider
  // rights does not lend them to the next write.
  ScopedUmask tighter(077);
  dir.write("left.tmp", "half a write");
  ASSERT_EQ(::chmod((dir / "left.tmp").c_str(), 0666), 0);
  ASSERT_TRUE(atomic_write(dir / "left.md", "whole"));
  EXPECT_EQ(owned(dir / "left.md")->mode, 0600u);
}

TEST(AtomicWrite, a_replaced_file_keeps_its_owner_and_group_when_it_can) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root (CI runs as root)";
  constexpr uid_t kNobody = 65534;
  TempDir dir;

  // Root replacing another user's note: the note stays theirs.
  const fs::path note = dir.write("theirs.md", "old");
  ASSERT_EQ(::chown(note.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(note.c_str(), 0640), 0);
  ASSERT_TRUE(atomic_write(note, "new"));
  EXPECT_EQ(owned(note), (Owned{0640, kNobody, kNobody}));

  // An unprivileged writer cannot give the file to its old owner: that is not an error,
  // the file becomes the writer's and keeps its mode.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const fs::path shared = dir.write("shared.md", "old");
  ASSERT_EQ(::chmod(shared.c_str(), 0666), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(3);
    ::_exit(atomic_write(shared, "new") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "1: the write failed; 3: could not become an unprivileged user";
  EXPECT_EQ(read_file(shared), "new");
  EXPECT_EQ(owned(shared), (Owned{0666, kNobody, kNobody}));
}

}  // namespace
}  // namespace lumvale::utils
