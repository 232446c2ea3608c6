#include "core-lib/services/note_link_rewrite.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"

namespace lumvale::services {
namespace {

namespace fs = std::filesystem;
using lumvale::testing::read_file;
using lumvale::testing::TempDir;

constexpr std::string_view kOldA = "http://localhost:21435/";
constexpr std::string_view kOldB = "http://127.0.0.1:21435/";
constexpr std::string_view kNew = "http://127.0.0.1:40123/";

NoteLinkRewriteCounts run(const fs::path& root) { return rewrite_note_links(root, kNew, "photo_url_v1", kOldA, kOldB); }

TEST(NoteLinkRewrite, rewrites_both_prefixes_inside_the_tree_only) {
  TempDir dir;
  TempDir outside;
  const fs::path vault = dir.mkdir("vault");
  dir.write("vault/a.md", "![](http://localhost:21435/p/1.jpg) and ![](http://127.0.0.1:21435/p/2.jpg)\n");
  dir.write("vault/deep/er/b.md", "see http://localhost:21435/x");
  dir.write("vault/plain.md", "no links here");
  dir.write("vault/CAPS.MD", "http://localhost:21435/caps");
  dir.write("vault/notes.txt", "http://localhost:21435/txt");
  const fs::path far = outside.write("far/c.md", "http://localhost:21435/far");
  fs::create_directory_symlink(outside / "far", vault / "linked-folder");
  fs::create_symlink(far, vault / "linked-note.md");

  EXPECT_EQ(run(vault), (NoteLinkRewriteCounts{.notes_seen = 3, .notes_changed = 2}));
  EXPECT_EQ(read_file(vault / "a.md"), "![](http://127.0.0.1:40123/p/1.jpg) and ![](http://127.0.0.1:40123/p/2.jpg)\n");
  EXPECT_EQ(read_file(vault / "deep/er/b.md"), "see http://127.0.0.1:40123/x");
  EXPECT_EQ(read_file(vault / "CAPS.MD"), "http://localhost:21435/caps");
  EXPECT_EQ(read_file(vault / "notes.txt"), "http://localhost:21435/txt");
  EXPECT_EQ(read_file(far), "http://localhost:21435/far");  // neither through the folder link nor the note link
  EXPECT_TRUE(fs::is_symlink(vault / "linked-note.md"));

  // A second run finds nothing to do and writes nothing.
  const auto before = fs::last_write_time(vault / "a.md");
  EXPECT_EQ(run(vault), (NoteLinkRewriteCounts{.notes_seen = 3, .notes_changed = 0}));
  EXPECT_EQ(fs::last_write_time(vault / "a.md"), before);

  // The root itself is followed when it is a link.
  outside.write("far/d.md", "http://127.0.0.1:21435/d");
  EXPECT_EQ(run(outside / "far"), (NoteLinkRewriteCounts{.notes_seen = 2, .notes_changed = 2}));
}

TEST(NoteLinkRewrite, leaves_notes_it_cannot_read_or_write_as_they_were) {
  TempDir dir;
  lumvale::testing::LogCapture logs;
  const std::string not_utf8 = "http://localhost:21435/a \xff\xfe broken";
  dir.write("bad.md", not_utf8);
  dir.write("stuck.md", "http://localhost:21435/b");
  dir.mkdir("stuck.tmp");  // the write's temporary file can't be made, so the write fails
  dir.write("ok.md", "http://localhost:21435/c");

  EXPECT_EQ(run(dir.path()),
            (NoteLinkRewriteCounts{.notes_seen = 3, .notes_changed = 1, .notes_unreadable = 1, .write_failures = 1}));
  EXPECT_EQ(read_file(dir / "bad.md"), not_utf8);
  EXPECT_EQ(read_file(dir / "stuck.md"), "http://localhost:21435/b");
  EXPECT_EQ(read_file(dir / "ok.md"), "http://127.0.0.1:40123/c");
  EXPECT_TRUE(logs.contains("photo_url_v1: write failed for " + (dir / "stuck.md").string() + ": "));
}

TEST(NoteLinkRewrite, ignores_an_empty_old_prefix) {
  TempDir dir;
  dir.write("a.md", "http://localhost:21435/a");
  EXPECT_EQ(rewrite_note_links(dir.path(), kNew, "photo_url_v1", "", kOldA),
            (NoteLinkRewriteCounts{.notes_seen = 1, .notes_changed = 1}));
  EXPECT_EQ(read_file(dir / "a.md"), "http://127.0.0.1:40123/a");
}

TEST(NoteLinkRewrite, a_missing_root_is_no_error) {
  TempDir dir;
  EXPECT_EQ(run(dir / "missing"), NoteLinkRewriteCounts{});
}

}  // namespace
}  // namespace lumvale::services
