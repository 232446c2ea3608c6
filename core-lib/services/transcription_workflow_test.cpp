#include "core-lib/services/transcription_workflow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "core-lib/services/config_service.h"
#include "core-lib/services/registry_writes.h"
#include "core-lib/services/testing/registry_test.h"
#include "core-lib/utils/frontmatter.h"
#include "core-lib/utils/paths.h"
#include "core/testing/log_capture.h"

namespace lumvale::services {
namespace {

namespace fs = std::filesystem;
using lumvale::testing::read_file;

asset::UtcTime at(int y, int mo, int d, int h, int mi, int s) {
  using namespace std::chrono;
  return sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s);
}

class WorkflowTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    cfg_ = config::default_app_config();
    cfg_.lumvale_path = (dir_ / "vault").string();
    save();
  }
  void save() {
    ASSERT_TRUE(save_app_config(cfg_));
    clear_config_cache();
  }
  void use_identity() {
    cfg_.identities.push_back({"ann", "Ann", "2024-01-01T00:00:00Z", true, std::nullopt});
    cfg_.active_identity_id = "ann";
    save();
  }
  fs::path media() const { return dir_ / "vault/Media"; }

  // A transcribed voice memo note whose recording is `source`.
  fs::path transcribed_note(const std::string& name, const std::string& source_line) {
    return dir_.write("vault/Registry/voice/2024/05/01/" + name,
                      "---\nstatus: done\naudio_status: done\n" + source_line +
                          "---\n# Voice Memo\n\n## Transcription\n\nKeep the words.");
  }

  config::AppConfig cfg_;
};

TEST_F(WorkflowTest, deletes_only_regular_files_inside_the_allowed_folders) {
  auto inside = dir_.write("vault/Media/memo-1.m4a", "a");
  auto outside = dir_.write("elsewhere/diary.txt", "secret");
  fs::create_symlink(outside, media() / "link.m4a");
  fs::create_directories(dir_ / "elsewhere/dir");
  dir_.write("elsewhere/dir/x.m4a", "x");
  fs::create_directory_symlink(dir_ / "elsewhere/dir", media() / "linked-dir");
  fs::create_directories(media() / "folder.m4a");
  const std::vector<fs::path> roots = {media()};

  struct Case {
    const char* name;
    fs::path file;
    bool allowed;
  };
  const Case cases[] = {
      {"regular file inside", inside, true},
      {"link inside pointing out", media() / "link.m4a", false},
      {"file outside", outside, false},
      {"dot-dot out of the folder", media() / "../../elsewhere/diary.txt", false},
      {"through a linked folder", media() / "linked-dir/x.m4a", false},
      {"a folder", media() / "folder.m4a", false},
      {"the folder itself", media(), false},
      // Inside the folder but not a recording: a note, or a file of no known kind.
      {"a note", dir_.write("vault/Media/sibling.md", "---\nstatus: done\n---\n"), false},
      {"a text file", dir_.write("vault/Media/list.txt", "milk"), false},
      {"no extension", dir_.write("vault/Media/memo", "a"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = deletable_source_audio(c.file, roots);
    EXPECT_EQ(r.has_value(), c.allowed) << (r ? r->string() : r.error().display());
    if (!c.allowed && r) continue;
    if (!c.allowed) {
      EXPECT_NE(r.error().display().find("Refusing to delete source audio"), std::string::npos)
          << r.error().display();
    }
  }
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_FALSE(deletable_source_audio(inside, {}));  // no allowed folder, nothing deletable
}

TEST_F(WorkflowTest, delete_source_audio_makes_the_note_transcript_only) {
  auto sound = dir_.write("vault/Media/memo-20240501-100000.m4a", "audio");
  auto note =
      transcribed_note("memo.md", "source_file: " + sound.string() + "\nvoice_source: app_recorded\n");
  // The index lost the row: the deletion writes it again.
  ASSERT_EQ(count("SELECT COUNT(*) FROM registry_items"), 0);

  auto done = delete_source_audio(note, index_);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_FALSE(fs::exists(sound));
  std::string text = read_file(note);
  auto fm = utils::parse_asset_frontmatter(text);
  ASSERT_TRUE(fm);
  EXPECT_EQ(fm->transcript_only, true);
  EXPECT_FALSE(fm->transcription);  // the transcript stays in the body, not copied up
  EXPECT_TRUE(text.ends_with("---\n# Voice Memo\n\n## Transcription\n\nKeep the words."));
  EXPECT_EQ(rows("SELECT file_path FROM registry_items"), std::vector<std::string>{note.string()});

  auto again = delete_source_audio(note, index_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "Source audio already deleted");
}

TEST_F(WorkflowTest, delete_source_audio_refuses_a_recording_outside_the_media_folder) {
  auto precious = dir_.write("home/Documents/thesis.pdf", "years of work");
  struct Case {
    const char* name;
    std::string source_line;
  };
  const Case cases[] = {
      {"absolute path outside", "source_file: " + precious.string() + "\nvoice_source: app_recorded\n"},
      {"climbing out of Media", "source_file: " + (media() / "../../home/Documents/thesis.pdf").string() +
                                    "\nvoice_source: app_recorded\n"},
  };
  fs::create_directories(media());
  fs::create_symlink(precious, media() / "memo-link.m4a");
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto note = transcribed_note("n" + std::to_string(i++) + ".md", c.source_line);
    const std::string before = read_file(note);
    auto r = delete_source_audio(note, index_);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("Refusing to delete source audio"), std::string::npos)
        << r.error().display();
    EXPECT_EQ(read_file(note), before);
  }
  auto linked = transcribed_note(
      "linked.md", "source_file: " + (media() / "memo-link.m4a").string() + "\nvoice_source: app_recorded\n");
  EXPECT_FALSE(delete_source_audio(linked, index_));
  EXPECT_TRUE(fs::is_symlink(media() / "memo-link.m4a"));
  EXPECT_EQ(read_file(precious), "years of work");
}

TEST_F(WorkflowTest, delete_source_audio_never_removes_a_note_named_as_the_source) {
  // An older note form names its recording relative to the note's folder; the registry
  // holds notes, never recordings the daemon may remove.
  const fs::path sibling = transcribed_note("sibling.md", "");
  const std::string sibling_text = read_file(sibling);
  for (const std::string& line : {std::string("source_file: sibling.md\n"),
                                  "source_file: " + sibling.string() + "\nvoice_source: app_recorded\n"}) {
    SCOPED_TRACE(line);
    const fs::path note = transcribed_note("accepting.md", line);
    const std::string before = read_file(note);
    auto r = delete_source_audio(note, index_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("Refusing to delete source audio")) << r.error().display();
    EXPECT_EQ(read_file(note), before);
  }
  EXPECT_EQ(read_file(sibling), sibling_text);
}

TEST_F(WorkflowTest, a_memo_whose_note_cannot_be_written_stores_no_sound) {
  struct Case {
    const char* name;
    std::optional<std::string> language, clip;
  };
  const Case cases[] = {
      {"language not UTF-8", std::string("\xff\xfe"), std::nullopt},
      {"clip not UTF-8", std::nullopt, std::string("c\xc3")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppRecordedMemo memo;
    memo.bytes = "sound";
    memo.extension = "m4a";
    memo.created_at = at(2025, 3, 2, 14, 3, 9);
    memo.language = c.language;
    memo.source_clip = c.clip;
    int woken = 0;
    memo.wake = [&] { ++woken; };
    auto saved = save_app_recorded_voice_memo(memo);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().outer(), "Failed to create markdown content");
    EXPECT_EQ(woken, 0);
  }
  EXPECT_FALSE(fs::exists(media()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM registry_items"), 0);
}

TEST_F(WorkflowTest, delete_source_audio_without_a_recording_still_marks_the_note) {
  testing::LogCapture logs;
  auto gone = transcribed_note(
      "gone.md", "source_file: " + (media() / "removed.m4a").string() + "\nvoice_source: app_recorded\n");
  ASSERT_TRUE(delete_source_audio(gone, nullptr));
  EXPECT_TRUE(logs.contains("Source audio not found at "));
  auto none = transcribed_note("none.md", "");
  ASSERT_TRUE(delete_source_audio(none, nullptr));
  for (const auto& p : {gone, none}) {
    auto fm = utils::parse_asset_frontmatter(read_file(p));
    ASSERT_TRUE(fm);
    EXPECT_EQ(fm->transcript_only, true);
  }
  auto missing = delete_source_audio(dir_ / "vault/Registry/voice/nope.md", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "Markdown file not found: " + (dir_ / "vault/Registry/voice/nope.md").string());
}

TEST_F(WorkflowTest, update_transcript_frontmatter_needs_a_block) {
  auto plain = dir_.write("vault/Registry/voice/plain.md", "no block here\n");
  asset::AssetFrontmatter fm;
  auto r = update_transcript_frontmatter(plain, read_file(plain), fm);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outer(), "Failed to update frontmatter for " + plain.string());
  EXPECT_EQ(read_file(plain), "no block here\n");
}

TEST_F(WorkflowTest, memos_saved_in_the_same_second_keep_both_recordings) {
  auto save_one = [&](std::string_view bytes) {
    AppRecordedMemo memo;
    memo.bytes = bytes;
    memo.extension = ".M4A";
    memo.created_at = at(2025, 3, 2, 14, 3, 9);
    return save_app_recorded_voice_memo(memo);
  };
  auto first = save_one("first");
  auto second = save_one("second");
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_NE(*first, *second);
  EXPECT_EQ(read_file(media() / "memo-20250302-140309.m4a"), "first");
  EXPECT_EQ(read_file(media() / "memo-20250302-140309-2.m4a"), "second");
  EXPECT_EQ(first->filename(), "memo-20250302-140309.md");
  EXPECT_EQ(second->filename(), "memo-20250302-140309-2.md");
  EXPECT_EQ(first->parent_path(), dir_ / "vault/Registry/voice/2025/03/02");
  auto fm = utils::parse_asset_frontmatter(read_file(*second));
  ASSERT_TRUE(fm);
  EXPECT_EQ(fm->source_file, (media() / "memo-20250302-140309-2.m4a").string());
  EXPECT_EQ(fm->voice_source, asset::VoiceSource::app_recorded);

  // Many at once: every save gets a file of its own holding its own bytes.
  constexpr int kSaves = 8;
  std::vector<std::string> payloads;
  for (int i = 0; i < kSaves; ++i) payloads.push_back("race " + std::to_string(i));
  std::vector<Result<fs::path>> results(kSaves, fail("not run"));
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kSaves; ++i)
      threads.emplace_back([&, i] {
        AppRecordedMemo memo;
        memo.bytes = payloads[i];
        memo.extension = "wav";
        memo.created_at = at(2025, 3, 3, 8, 0, 0);
        results[i] = save_app_recorded_voice_memo(memo);
      });
  }
  std::set<std::string> contents, notes;
  for (int i = 0; i < kSaves; ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().display();
    notes.insert(results[i]->string());
    auto note_fm = utils::parse_asset_frontmatter(read_file(*results[i]));
    ASSERT_TRUE(note_fm);
    contents.insert(read_file(*note_fm->source_file));
  }
  EXPECT_EQ(notes.size(), static_cast<std::size_t>(kSaves));
  EXPECT_EQ(contents, std::set<std::string>(payloads.begin(), payloads.end()));
}

TEST_F(WorkflowTest, a_memo_is_not_saved_without_a_vault_folder) {
  cfg_.lumvale_path.clear();
  save();
  AppRecordedMemo memo;
  memo.bytes = "abc";
  memo.extension = "m4a";
  memo.created_at = at(2025, 3, 2, 14, 3, 9);
  auto saved = save_app_recorded_voice_memo(memo);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display(), "Failed to create Media folder Media: no vault folder is configured");
  EXPECT_FALSE(fs::exists("Media/memo-20250302-140309.m4a"));
}

TEST_F(WorkflowTest, a_free_name_passes_over_links_and_existing_notes) {
  fs::create_directories(media());
  dir_.write("elsewhere/target.m4a", "keep");
  fs::create_symlink(dir_ / "elsewhere/target.m4a", media() / "memo-x.m4a");
  auto written = write_new_file_with_free_name(media(), "memo-x", "m4a", "new");
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(written->filename(), "memo-x-2.m4a");
  EXPECT_EQ(read_file(dir_ / "elsewhere/target.m4a"), "keep");

  // A note left from an earlier memo of that second (its sound deleted since).
  dir_.write("vault/Registry/voice/2025/04/01/memo-20250401-120000.md", "---\nstatus: done\n---\n");
  AppRecordedMemo memo;
  memo.bytes = "new memo";
  memo.extension = "m4a";
  memo.created_at = at(2025, 4, 1, 12, 0, 0);
  auto saved = save_app_recorded_voice_memo(memo);
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(saved->filename(), "memo-20250401-120000-2.md");
  EXPECT_EQ(read_file(dir_ / "vault/Registry/voice/2025/04/01/memo-20250401-120000.md"),
            "---\nstatus: done\n---\n");
}

TEST_F(WorkflowTest, save_signals_the_worker_and_queues_a_request) {
  std::atomic<bool> flag{false};
  int woken = 0;
  std::string model;
  fs::path requested;
  AppRecordedMemo memo;
  memo.bytes = "abc";
  memo.extension = "..m4a";
  memo.created_at = at(2025, 3, 4, 1, 2, 3);
  memo.started_at = at(2025, 3, 3, 23, 59, 0);
  memo.language = "de";
  memo.ephemeral = true;
  memo.index = index_;
  memo.pending_flag = &flag;
  memo.wake = [&] { ++woken; };
  memo.send_request = [&](const std::string& m, const fs::path& note) {
    model = m;
    requested = note;
  };
  auto note = save_app_recorded_voice_memo(memo);
  ASSERT_TRUE(note) << note.error().display();
  EXPECT_TRUE(flag.load());
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(model, "large-v3-turbo");
  EXPECT_EQ(requested, *note);
  // Filed under the capture day, named by the creation time.
  EXPECT_EQ(*note, dir_ / "vault/Registry/voice/2025/03/03/memo-20250304-010203.md");
  EXPECT_TRUE(fs::exists(media() / "memo-20250304-010203.m4a"));
  auto fm = utils::parse_asset_frontmatter(read_file(*note));
  ASSERT_TRUE(fm);
  EXPECT_EQ(fm->captured_at, "2025-03-03T23:59:00+00:00");
  EXPECT_EQ(fm->md_created_at, "2025-03-04T01:02:03+00:00");
  EXPECT_EQ(fm->language_override, "de");
  EXPECT_EQ(fm->ephemeral, true);
  EXPECT_EQ(rows("SELECT audio_status, voice_source FROM registry_items"),
            std::vector<std::string>{"pending|AppRecorded"});
}

TEST_F(WorkflowTest, pending_notes_name_their_identity_and_registry_source) {
  PendingVoiceAsset a;
  a.sound_file = "/rec/clip.m4a";
  a.note_name = "clip";
  a.captured_at = at(2024, 12, 31, 23, 30, 0);
  a.created_at = at(2025, 1, 1, 0, 0, 0) + std::chrono::milliseconds(250);
  a.language = "auto";
  a.voice_source = asset::VoiceSource::cli_imported;

  auto plain = create_pending_voice_asset(a);
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_EQ(*plain, dir_ / "vault/Registry/voice/2024/12/31/clip.md");
  std::string text = read_file(*plain);
  EXPECT_TRUE(text.ends_with("---\n\n# Voice Memo\n\n## Transcription\n\n_Pending transcription..._\n"))
      << text;
  EXPECT_EQ(kPendingVoiceMemoBody.size(), 59u);
  auto fm = utils::parse_asset_frontmatter(text);
  ASSERT_TRUE(fm);
  EXPECT_EQ(fm->status, asset::AssetStatus::pending);
  EXPECT_EQ(fm->audio_status, asset::AudioStatus::pending);
  EXPECT_EQ(fm->visual_status, asset::VisualStatus::not_applicable);
  EXPECT_EQ(fm->md_created_at, "2025-01-01T00:00:00.250+00:00");
  EXPECT_EQ(fm->registry_source, "cloud");
  EXPECT_EQ(fm->registry_provider, "icloud");
  EXPECT_FALSE(fm->identity);
  EXPECT_FALSE(fm->language_override);  // "auto"
  EXPECT_FALSE(fm->ephemeral);          // false is never written
  EXPECT_EQ(text.find("ephemeral"), std::string::npos);

  use_identity();
  a.original_filename = "Field notes.m4a";
  a.language = "";
  auto imported = create_pending_voice_asset(a);
  ASSERT_TRUE(imported) << imported.error().display();
  const std::string own = "ann/local/" + utils::device_name();
  EXPECT_EQ(*imported, dir_ / "vault/Registry" / own / "voice/2024/12/31/clip.md");
  text = read_file(*imported);
  EXPECT_NE(text.find("# Voice Memo\n\n_Imported from `Field notes.m4a`_\n\n## Transcription\n\n"),
            std::string::npos);
  fm = utils::parse_asset_frontmatter(text);
  ASSERT_TRUE(fm);
  EXPECT_EQ(fm->identity, "ann");
  EXPECT_EQ(fm->registry_source, "local");
  EXPECT_EQ(fm->registry_provider, utils::device_name());
  EXPECT_EQ(fm->original_filename, "Field notes.m4a");
  EXPECT_FALSE(fm->language_override);  // empty

  // Either separator in the identity folder gives the same source and provider.
  auto back = pending_voice_frontmatter(a, std::string("ann\\local\\box-7"), std::string("ann"));
  EXPECT_EQ(back.registry_source, "local");
  EXPECT_EQ(back.registry_provider, "box-7");
}

TEST(TranscriptionWorkflow, sound_extensions_cannot_name_another_folder) {
  struct Case {
    const char* given;
    const char* expected;
  };
  const Case cases[] = {{".WAV", "wav"},      {"..m4a", "m4a"}, {"m4a", "m4a"}, {"../x", "m4a"},
                        {"a/b", "m4a"},       {"a\\b", "m4a"},  {"c:x", "m4a"}, {"", "m4a"},
                        {"tar.GZ", "tar.gz"}, {"mp3 ", "m4a"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(memo_sound_extension(c.given), c.expected);
  }
  using namespace std::chrono;
  EXPECT_EQ(
      memo_time_stamp(sys_days(year(2025) / 3 / 2) + hours(14) + minutes(3) + seconds(9) + milliseconds(999)),
      "20250302-140309");
}

}  // namespace
}  // namespace lumvale::services
