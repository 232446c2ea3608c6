// The built daemon on a vault that other programs have made odd: special files and
// links where notes should be, a note far too large, notes and folders the daemon's
// user can't read. Every good note must be indexed, every odd entry skipped and named,
// no row of a note that still exists dropped, and nothing in the vault touched.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "tests/e2e/e2e_harness.h"

namespace lumvale::e2e {
namespace {

namespace fs = std::filesystem;

constexpr int kNobody = 65534;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Every entry below `root` (links not followed): its type and mode, and for a regular
// file its bytes' hash and size.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none);
       it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::string facts = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid);
    if (S_ISREG(st.st_mode))
      facts += " " + std::to_string(st.st_size) + " " + std::to_string(std::hash<std::string>{}(read_file(it->path())));
    out[it->path().lexically_relative(root).string()] = facts;
  }
  return out;
}

// 200 good notes beside every kind of odd entry a vault has been seen to hold.
struct HostileVault {
  explicit HostileVault(Sandbox& sandbox) {
    for (int i = 0; i < 199; ++i) sandbox.write_memo("memo" + std::to_string(i), "words of memo " + std::to_string(i));
    write_file(sandbox.registry() / "ann/photos/2024/05/01/p.md",
               "---\nstatus: done\ncaptured_at: 2024-05-01T10:00:00Z\nmedia_type: photo\n---\n");
    const fs::path day = sandbox.registry() / "ann/voice/2024";
    const fs::path outside = sandbox.root() / "outside";
    write_file(outside / "secret.md", "---\nstatus: done\ntranscription: \"not for the index\"\n---\n");
    write_file(outside / "folder/o.md", "---\nstatus: done\n---\n");
    EXPECT_EQ(::mkfifo((day / "y.md").c_str(), 0644), 0);
    fs::create_symlink("/dev/zero", day / "z.md");
    fs::create_symlink("/nonexistent", day / "dangling");
    fs::create_symlink(day / "self.md", day / "self.md");
    fs::create_directory_symlink(outside / "folder", day / "outdir");
    fs::create_symlink(outside / "secret.md", day / "outnote.md");
    write_file(day / "big.md", "---\nstatus: done\n---\n" + std::string(50u << 20, 'x'));
    write_file(day / "empty.md", "");
    fs::create_directories(day / "x.md");
    // A broken link in a photos day folder once emptied that folder's rows.
    fs::create_symlink("/nonexistent", sandbox.registry() / "ann/photos/2024/05/01/gone.jpg");
    bad_names = {"y.md", "z.md", "dangling", "self.md", "outdir", "outnote.md", "big.md", "empty.md", "gone.jpg"};
  }
  std::vector<std::string> bad_names;
};

TEST(HostileVault, a_one_shot_run_indexes_every_good_note_names_each_bad_one_and_touches_nothing) {
  Sandbox sandbox;
  HostileVault vault(sandbox);
  const auto before = snapshot(sandbox.root() / "vault/Registry");
  const auto outside_before = snapshot(sandbox.root() / "outside");

  Finished done = run_daemon(sandbox, {"daemon", "--once"}, 30s);
  ASSERT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(item_count(sandbox), 200) << done.err;
  EXPECT_TRUE(index_query(sandbox, "SELECT file_path FROM registry_items WHERE file_path LIKE '%out%'").empty());
  for (const auto& name : vault.bad_names) {
    SCOPED_TRACE(name);
    EXPECT_NE(done.err.find("/" + name + "\""), std::string::npos) << done.err.substr(0, 20000);
  }
  EXPECT_EQ(snapshot(sandbox.root() / "vault/Registry"), before);
  EXPECT_EQ(snapshot(sandbox.root() / "outside"), outside_before);

  // The catch-up over the same vault (the next start) holds as well.
  Finished again = run_daemon(sandbox, {"daemon", "--once"}, 30s);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(item_count(sandbox), 200);
}

TEST(HostileVault, the_running_daemon_serves_and_stops_on_sigterm_while_it_indexes) {
  Sandbox sandbox;
  HostileVault vault(sandbox);
  for (int i = 0; i < 3000; ++i) sandbox.write_memo("more" + std::to_string(i), "more words " + std::to_string(i));
  Daemon daemon(sandbox, {"daemon", "--port", "0"});
  const auto port = daemon.wait_for_port();
  ASSERT_TRUE(port) << daemon.err_so_far();
  EXPECT_EQ(http(*port, "GET", "/status").status, 200);
  daemon.signal(SIGTERM);
  Finished done = daemon.wait(5s);
  EXPECT_EQ(done.exit_code, 0) << done.err;

  // Started again, it finishes the index and the app's list answers (a FIFO once left
  // it "not ready" for good).
  Daemon again(sandbox, {"daemon", "--port", "0"});
  const auto again_port = again.wait_for_port();
  ASSERT_TRUE(again_port) << again.err_so_far();
  EXPECT_TRUE(eventually([&] { return http(*again_port, "GET", "/transcriptions").status == 200; }, 30s))
      << again.err_so_far();
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(5s).exit_code, 0);
}

TEST(HostileVault, a_rebuild_in_the_running_daemon_keeps_the_rows_of_notes_it_cannot_read) {
  Sandbox sandbox;
  for (int i = 0; i < 20; ++i) sandbox.write_memo("memo" + std::to_string(i), "memo " + std::to_string(i));
  const fs::path secret = sandbox.write_memo("secret", "kept although unreadable");
  const fs::path older = sandbox.registry() / "ann/voice/2023";
  for (int i = 0; i < 5; ++i)
    write_file(older / ("old" + std::to_string(i) + ".md"),
               "---\nstatus: done\ncaptured_at: 2023-05-01T10:00:00Z\ntranscription: \"older words\"\n---\n");
  // A broken link among them once emptied the whole folder's rows on a rebuild.
  fs::create_symlink("/nonexistent", sandbox.registry() / "ann/voice/2024/dangling");
  Finished first = run_daemon(sandbox, {"daemon", "--once"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_EQ(item_count(sandbox), 26);

  // The whole sandbox becomes the other user's, but for one note and one folder.
  ASSERT_TRUE(run_program({"chown", "-R", "65534:65534", sandbox.root().string()}));
  ASSERT_EQ(::chown(secret.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  ASSERT_EQ(::chown(older.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(older.c_str(), 0700), 0);
  const auto before = snapshot(sandbox.registry());

  Sandbox& as_nobody = sandbox;
  const fs::path program = sandbox.daemon_program;
  as_nobody.daemon_program = "/usr/bin/setpriv";
  Daemon daemon(as_nobody, {"--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
                            "--clear-groups", program.string(), "daemon", "--port", "0"});
  sandbox.daemon_program = program;
  const auto port = daemon.wait_for_port();
  ASSERT_TRUE(port) << daemon.err_so_far();
  ASSERT_TRUE(daemon.wait_for_err("Index is up to date")) << daemon.err_so_far();
  EXPECT_EQ(http(*port, "POST", "/index/rebuild", {{"Content-Type", "application/json"}}, "{}").status, 200);
  ASSERT_TRUE(daemon.wait_for_err("Built registry index with")) << daemon.err_so_far();
  EXPECT_NE(daemon.err_so_far().find("Kept 6 rows"), std::string::npos) << daemon.err_so_far();
  EXPECT_EQ(item_count(sandbox), 26);
  // The kept rows keep their words in the full-text table.
  EXPECT_EQ(index_query(sandbox, "SELECT file_path FROM registry_fts WHERE registry_fts MATCH 'older'").size(), 5u);
  EXPECT_EQ(index_query(sandbox, "SELECT file_path FROM registry_fts WHERE registry_fts MATCH 'unreadable'").size(), 1u);
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(5s).exit_code, 0);
  EXPECT_EQ(snapshot(sandbox.registry()), before);
}

}  // namespace
}  // namespace lumvale::e2e
