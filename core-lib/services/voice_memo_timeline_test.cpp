#include "core-lib/services/voice_memo_timeline.h"

#include <gtest/gtest.h>

#include <string>

#include "core/testing/temp_dir.h"

namespace lumvale::services {
namespace {

std::string memo(std::string_view fields) { return "---\n" + std::string(fields) + "---\n\nbody\n"; }

TEST(VoiceMemoTimelineItem, fills_the_item_from_the_front_matter) {
  lumvale::testing::TempDir dir;
  const auto audio = dir.write("rec.m4a", "x");
  const auto note = dir.write("voice/2024-05-01-0930.md",
                              memo("status: done\naudio_status: not_applicable\nreview_status: auto_reviewed\n"
                                   "reviewed_at: 2024-05-02T10:00:00.5Z\nintent: task\nintent_notes: call back\n"
                                   "life_domains:\n- work\nvoice_source: cli_imported\nsource_file: " +
                                   audio.string() +
                                   "\nsource_file_xxhash: 0123456789abcdef\ntranscription: hello there\n"
                                   "transcription_error: none\ntranscript_only: true\nwhy_captured: idea\n"
                                   "transcription_language: sv\nlanguage_override: en\n"
                                   "transcription_elapsed_secs: 1.5\ncaptured_at: 2024-05-01T09:30:00Z\n"));
  auto item = voice_memo_timeline_item(note, std::nullopt);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->id, "voice-memo-2024-05-01-0930");
  EXPECT_EQ(item->type, "voice_memo");
  EXPECT_EQ(item->timestamp, 1714555800000);
  EXPECT_EQ(item->date.size(), 10u);
  EXPECT_EQ(item->title, "Voice Memo");
  EXPECT_EQ(item->transcription, "hello there");
  EXPECT_EQ(item->file_path, note.string());
  EXPECT_TRUE(item->processed);
  EXPECT_EQ(item->status, "done");
  EXPECT_EQ(item->transcription_error, "none");
  EXPECT_EQ(item->media_type, "audio");
  EXPECT_EQ(item->audio_status, "notapplicable");
  EXPECT_EQ(item->review_status, "autoreviewed");
  EXPECT_EQ(item->reviewed_at, "2024-05-02T10:00:00.500+00:00");
  EXPECT_EQ(item->intent, "task");
  EXPECT_EQ(item->intent_notes, "call back");
  EXPECT_EQ(item->life_domains, (std::vector<std::string>{"work"}));
  EXPECT_EQ(item->voice_source, "CliImported");
  EXPECT_EQ(item->source_file, audio.string());
  EXPECT_EQ(item->source_file_xxhash, "0123456789abcdef");
  EXPECT_EQ(item->transcript_only, true);
  EXPECT_EQ(item->why_captured, "idea");
  EXPECT_EQ(item->transcription_language, "sv");
  EXPECT_EQ(item->language_override, "en");
  EXPECT_EQ(item->transcription_elapsed_secs, 1.5);
  EXPECT_TRUE(item->is_accessible);
  EXPECT_TRUE(item->is_from_current_identity);
  for (const auto& absent : {item->description, item->photo_uuid, item->caption, item->caption_error,
                             item->visual_status, item->detected_origin, item->original_filename,
                             item->identity_id, item->identity_name, item->location_name, item->locality})
    EXPECT_FALSE(absent);
  EXPECT_FALSE(item->people || item->albums || item->is_favorite || item->is_hidden);
}

TEST(VoiceMemoTimelineItem, maps_states_sources_and_dates) {
  lumvale::testing::TempDir dir;
  struct Case {
    std::string fields;
    std::string status;
    bool processed;
    std::optional<std::string> voice_source;
    std::string date;
    std::int64_t timestamp;
  };
  const Case cases[] = {
      {"status: failed\n", "pending", false, std::nullopt, "", 0},
      {"status: processing\n", "processing", false, std::nullopt, "", 0},
      {"status: pending\nvoice_source: documents_folder\n", "pending", false, "LegacyDocumentsFolder", "", 0},
      {"status: pending\nvoice_source: apple_voice_memos\n", "pending", false, "AppleVoiceMemos", "", 0},
      {"status: done\nmd_created_at: 2020-01-02\n", "done", true, std::nullopt, "2020-01-02", 1577923200000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    auto item = voice_memo_timeline_item(dir.write("voice/m.md", memo(c.fields)), std::nullopt);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->status, c.status);
    EXPECT_EQ(item->processed, c.processed);
    EXPECT_EQ(item->voice_source, c.voice_source);
    EXPECT_EQ(item->timestamp, c.timestamp);
    if (c.timestamp == 0) {
      EXPECT_EQ(item->date, c.date);
    }
    EXPECT_FALSE(item->audio_status || item->review_status || item->reviewed_at || item->intent);
  }
}

TEST(VoiceMemoTimelineItem, takes_no_transcript_from_the_body) {
  lumvale::testing::TempDir dir;
  auto item = voice_memo_timeline_item(
      dir.write("voice/m.md", "---\nstatus: done\n---\n\n## Transcription\n\nonly here\n"), std::nullopt);
  ASSERT_TRUE(item);
  EXPECT_FALSE(item->transcription);
}

TEST(VoiceMemoTimelineItem, tells_whether_the_source_audio_can_be_found) {
  lumvale::testing::TempDir dir;
  dir.write("memos/rec.m4a", "x");
  struct Case {
    std::string fields;
    std::optional<std::filesystem::path> memos_folder;
    bool accessible;
  };
  const Case cases[] = {
      {"voice_source: media_folder\nsource_file: " + (dir / "gone.m4a").string() + "\n", std::nullopt, false},
      {"voice_source: media_folder\nsource_file: " + (dir / "memos/rec.m4a").string() + "\n", std::nullopt, true},
      {"source_file: " + (dir / "gone.m4a").string() + "\n", std::nullopt, true},
      {"voice_source: apple_voice_memos\nsource_file: gone.m4a\n", std::nullopt, true},
      {"voice_source: apple_voice_memos\nsource_file: gone.m4a\n", dir / "memos", false},
      {"voice_source: apple_voice_memos\nsource_file: rec.m4a\n", dir / "memos", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    auto item = voice_memo_timeline_item(dir.write("voice/m.md", memo("status: done\n" + c.fields)), c.memos_folder);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->is_accessible, c.accessible);
  }
}

TEST(GetVoiceItems, skips_notes_that_cannot_be_read_and_keeps_the_rest) {
  lumvale::testing::TempDir dir;
  dir.write("vault/ann/voice/a.md", memo("status: done\n"));
  dir.write("vault/ann/voice/no-front-matter.md", "just text\n");
  dir.write("vault/ann/voice/latin1.md", "---\nstatus: done\ntitle: caf\xe9\n---\n");
  dir.write("vault/ann/voice/bad-yaml.md", memo("status: sideways\n"));
  dir.write("vault/ann/photos/p.md", memo("status: done\n"));
  dir.write("vault/bo/voice/b.md", memo("status: pending\n"));

  EXPECT_FALSE(voice_memo_timeline_item(dir / "vault/ann/voice/no-front-matter.md", std::nullopt));
  EXPECT_FALSE(voice_memo_timeline_item(dir / "vault/ann/voice/latin1.md", std::nullopt));
  EXPECT_FALSE(voice_memo_timeline_item(dir / "vault/ann/voice/missing.md", std::nullopt));

  auto items = get_voice_items(dir / "vault");
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"voice-memo-a", "voice-memo-b"}));
}

}  // namespace
}  // namespace lumvale::services
