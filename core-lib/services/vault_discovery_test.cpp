#include "core-lib/services/vault_discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>

#include "core/testing/temp_dir.h"

namespace lumvale::services {
namespace {

namespace fs = std::filesystem;

// A vault with item notes at the depths the intake services use, and the things that
// are not item notes: entity notes, question cards, hidden and wrongly named folders.
class VaultDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* rel : {
             "reg/ann/cloud/icloud/photos/2024/05/01/a.md",
             "reg/ann/cloud/icloud/photos/2024/05/01/b.c.md",
             "reg/ann/cloud/icloud/photos/2024/05/01/.x.md",
             "reg/ann/cloud/icloud/photos/photos/inner.md",  // inside a found folder: not a folder of its own
             "reg/ann/cloud/icloud/photos/_unmapped/kept.md",  // listing does not skip _unmapped
             "reg/ann/local/pc/voice/2024/memo.md",
             "reg/ann/devices/dev1/part1/media/clip.md",       // five levels down: found
             "reg/a/b/c/d/e/media/deep6.md",                   // six levels down: found
             "reg/a/b/c/d/e/f/media/deep7.md",                 // seven levels down: not found
             "reg/_unmapped/photos/hidden.md",
             "reg/x/_unmapped/voice/hidden.md",
             "reg/bob/Photos/wrong-case.md",
             "reg/bob/VOICE/wrong-case.md",
             "reg/entities/people/ann.md",
             "reg/questions/q-1.md",
         })
      dir_.write(rel, "---\nstatus: done\n---\n");
    for (const char* rel : {"a.MD", ".md", "a.md.bak", "README"})
      dir_.write(std::string("reg/ann/cloud/icloud/photos/2024/05/01/") + rel, "x");
    dir_.write("reg/bob/voice", "a file, not a folder");
    for (const char* rel : {
             "notes/parsed-time-logs/acme/data.json",
             "notes/parsed-time-logs/breadcrumbs/walks/data.json",
             "notes/parsed-time-logs/acme/data/data.json",  // below a folder named data
             "notes/parsed-time-logs/beta/Data.json",
             "notes/parsed-time-logs/beta/data.json.bak",
         })
      dir_.write(rel, "{}");
  }

  std::set<std::string> rel(const std::vector<fs::path>& paths) const {
    std::set<std::string> out;
    for (const auto& p : paths) out.insert(p.lexically_relative(dir_.path()).string());
    EXPECT_EQ(out.size(), paths.size()) << "a path is listed twice";
    return out;
  }

  lumvale::testing::TempDir dir_;
};

TEST_F(VaultDiscovery, finds_item_folders_by_exact_name_within_six_levels) {
  const fs::path reg = dir_ / "reg";
  EXPECT_EQ(rel(find_photos_folders(reg)), (std::set<std::string>{"reg/ann/cloud/icloud/photos"}));
  EXPECT_EQ(rel(find_voice_folders(reg)), (std::set<std::string>{"reg/ann/local/pc/voice"}));
  EXPECT_EQ(rel(find_media_folders(reg)),
            (std::set<std::string>{"reg/ann/devices/dev1/part1/media", "reg/a/b/c/d/e/media"}));
  EXPECT_TRUE(find_photos_folders(dir_ / "nowhere").empty());
  EXPECT_TRUE(find_photos_folders(dir_ / "reg/bob/voice").empty());  // a file root
}

TEST_F(VaultDiscovery, lists_only_md_notes_of_a_found_folder) {
  auto notes = collect_markdown_files(dir_ / "reg/ann/cloud/icloud/photos");
  EXPECT_EQ(rel(notes), (std::set<std::string>{
                             "reg/ann/cloud/icloud/photos/2024/05/01/a.md",
                             "reg/ann/cloud/icloud/photos/2024/05/01/b.c.md",
                             "reg/ann/cloud/icloud/photos/2024/05/01/.x.md",
                             "reg/ann/cloud/icloud/photos/photos/inner.md",
                             "reg/ann/cloud/icloud/photos/_unmapped/kept.md",
                         }));
}

TEST(VaultDiscoveryNames, note_names_need_exactly_the_md_extension) {
  struct Case {
    std::string_view name;
    bool expected;
  };
  const Case cases[] = {{"a.md", true},     {"b.c.md", true}, {".x.md", true},    {".draft.md", true},
                        {"a.MD", false},    {".md", false},   {"a.md.bak", false}, {"README", false},
                        {"md", false},      {"a.", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_note_file_name(c.name), c.expected);
  }
}

TEST_F(VaultDiscovery, listing_is_depth_first) {
  const fs::path root = dir_.mkdir("walk/photos");
  for (const char* rel : {"walk/photos/x.md", "walk/photos/y.md", "walk/photos/sub/1.md", "walk/photos/sub/2.md",
                          "walk/photos/sub/deeper/3.md"})
    dir_.write(rel, "");
  auto notes = collect_markdown_files(root);
  ASSERT_EQ(notes.size(), 5u);
  // Whatever order the folder gives, the notes of "sub" (with its own sub-folder) come
  // as one run.
  std::vector<bool> in_sub;
  for (const auto& p : notes) in_sub.push_back(p.string().find("/sub/") != std::string::npos);
  const auto first = std::find(in_sub.begin(), in_sub.end(), true);
  EXPECT_EQ(std::count(first, first + 3, true), 3);
}

TEST_F(VaultDiscovery, listing_errors_and_missing_folders) {
  WalkReport report;
  EXPECT_TRUE(collect_markdown_files(dir_ / "nowhere", &report).empty());
  EXPECT_TRUE(report.unlisted_folders.empty());  // a missing folder has no notes
  EXPECT_TRUE(collect_markdown_files(dir_ / "reg/bob/voice", &report).empty());  // a file is read as a folder
  EXPECT_EQ(rel(report.unlisted_folders), (std::set<std::string>{"reg/bob/voice"}));
}

// One odd entry must never cost the notes beside it: each is skipped and named, and
// the walk goes on through the rest of the folder and its sub-folders.
TEST_F(VaultDiscovery, odd_entries_are_skipped_and_reported_without_losing_their_neighbours) {
  const fs::path root = dir_.mkdir("vault/reg/voice");
  dir_.write("vault/reg/voice/2019/a.md", "");
  dir_.write("vault/reg/voice/2019/sub/b.md", "");
  dir_.write("vault/notes/inside.md", "");
  dir_.write("outside/secret.md", "");
  dir_.mkdir("outside/folder");
  dir_.write("outside/folder/c.md", "");
  const fs::path day = root / "2019";
  ASSERT_EQ(::mkfifo((day / "fifo.md").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", day / "zero.md");
  fs::create_symlink("/nonexistent", day / "dangling");
  fs::create_symlink("/nonexistent", day / "dangling.md");
  fs::create_symlink(day / "self", day / "self");
  fs::create_symlink(dir_ / "outside/secret.md", day / "out.md");
  fs::create_directory_symlink(dir_ / "outside/folder", day / "outfolder");
  fs::create_symlink(dir_ / "vault/notes/inside.md", day / "in.md");
  fs::create_directory(day / "x.md");
  dir_.write("vault/reg/voice/2019/x.md/d.md", "");

  const VaultBounds bounds = VaultBounds::of_registry(dir_ / "vault/reg");
  WalkReport report;
  const auto notes = collect_markdown_files(root, &report, &bounds);
  EXPECT_EQ(rel(notes), (std::set<std::string>{"vault/reg/voice/2019/a.md", "vault/reg/voice/2019/sub/b.md",
                                               "vault/reg/voice/2019/in.md", "vault/reg/voice/2019/x.md/d.md"}));
  std::set<std::string> skipped;
  for (const auto& entry : report.skipped) skipped.insert(entry.path.filename().string() + ": " + entry.reason);
  EXPECT_EQ(skipped, (std::set<std::string>{
                         "fifo.md: not a regular file",
                         "zero.md: not a regular file",
                         "dangling: No such file or directory",
                         "dangling.md: No such file or directory",
                         "self: Too many levels of symbolic links",
                         "out.md: link leads outside the vault",
                         "outfolder: link leads outside the vault",
                     }));
  EXPECT_TRUE(report.unlisted_folders.empty());

  // Without bounds (tools that list any folder) links are followed wherever they lead.
  EXPECT_EQ(collect_markdown_files(root).size(), 6u);
}

TEST_F(VaultDiscovery, listing_follows_folder_links_but_not_round_a_loop) {
  const fs::path root = dir_.mkdir("linked/photos");
  dir_.write("linked/photos/a.md", "");
  dir_.write("elsewhere/b.md", "");
  fs::create_directory_symlink(dir_ / "elsewhere", root / "out");
  fs::create_directory_symlink(root, root / "loop");
  EXPECT_EQ(rel(collect_markdown_files(root)), (std::set<std::string>{"linked/photos/a.md", "linked/photos/out/b.md"}));
}

TEST_F(VaultDiscovery, rebuild_lists_put_photos_before_media_and_keep_voice_apart) {
  const auto lists = collect_rebuild_note_lists(dir_ / "reg");
  std::vector<std::string> photo_and_media;
  for (const auto& p : lists.photo_and_media_notes) photo_and_media.push_back(p.filename().string());
  ASSERT_EQ(photo_and_media.size(), 7u);
  // The five photo notes first, then the two media notes in the order their folders were found.
  const std::set<std::string> media(photo_and_media.begin() + 5, photo_and_media.end());
  EXPECT_EQ(media, (std::set<std::string>{"clip.md", "deep6.md"}));
  EXPECT_EQ(rel(lists.voice_notes), (std::set<std::string>{"reg/ann/local/pc/voice/2024/memo.md"}));
}

TEST_F(VaultDiscovery, time_log_data_files_skip_data_folders_and_other_names) {
  EXPECT_EQ(rel(find_time_log_data_files(dir_ / "notes/parsed-time-logs")),
            (std::set<std::string>{"notes/parsed-time-logs/acme/data.json",
                                   "notes/parsed-time-logs/breadcrumbs/walks/data.json"}));
  EXPECT_TRUE(find_time_log_data_files(dir_ / "nowhere").empty());
}

TEST_F(VaultDiscovery, time_log_walk_does_not_follow_folder_links) {
  dir_.write("logs/real/data.json", "{}");
  dir_.write("outside/data.json", "{}");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "logs/linked");
  fs::create_symlink(dir_ / "outside/data.json", dir_ / "logs/real2-data.json");
  dir_.mkdir("logs/real2");
  fs::create_symlink(dir_ / "outside/data.json", dir_ / "logs/real2/data.json");  // a link to a file counts
  EXPECT_EQ(rel(find_time_log_data_files(dir_ / "logs")),
            (std::set<std::string>{"logs/real/data.json", "logs/real2/data.json"}));
  // Within the vault's bounds, only a link whose target lies inside counts.
  dir_.mkdir("vault/Notes/logs/inner");
  dir_.write("vault/Notes/logs/a/data.json", "{}");
  fs::create_symlink(dir_ / "vault/Notes/logs/a/data.json", dir_ / "vault/Notes/logs/inner/data.json");
  dir_.mkdir("vault/Notes/logs/out");
  fs::create_symlink(dir_ / "outside/data.json", dir_ / "vault/Notes/logs/out/data.json");
  const VaultBounds bounds = VaultBounds::of_registry(dir_ / "vault/Notes");
  EXPECT_EQ(rel(find_time_log_data_files(dir_ / "vault/Notes/logs", &bounds)),
            (std::set<std::string>{"vault/Notes/logs/a/data.json", "vault/Notes/logs/inner/data.json"}));
}

}  // namespace
}  // namespace lumvale::services
