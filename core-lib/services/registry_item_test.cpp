#include "core-lib/services/registry_item.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/testing/temp_dir.h"

namespace lumvale::services {
namespace {

namespace fs = std::filesystem;

TEST(RegistryItem, item_type_follows_whole_path_components_and_media_type) {
  struct Case {
    std::string_view path;
    std::optional<std::string> media_type;
    std::string_view expected;
  };
  const Case cases[] = {
      {"/v/ann/voice/2024/a.md", std::nullopt, "voice_memo"},
      {"/v/ann/voice/2024/a.md", "video", "voice_memo"},
      {"/v/ann/media/a.md", "audio", "voice_memo"},
      {"/v/ann/media/a.md", "video", "video"},
      {"/v/ann/media/a.md", std::nullopt, "photo"},
      {"/v/ann/media/a.md", "image", "photo"},
      {"/v/ann/photos/a.md", "audio", "photo"},
      {"/v/ann/photos/a.md", "video", "video"},
      {"/v/ann/voices/a.md", std::nullopt, "photo"},
      {"/v/ann/Voice/a.md", std::nullopt, "photo"},
      {"C:\\v\\ann\\voice\\a.md", std::nullopt, "voice_memo"},
      {"C:\\v\\media\\a.md", "audio", "voice_memo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.path << " " << c.media_type.value_or("<none>"));
    EXPECT_EQ(item_type_for_path(c.path, c.media_type), c.expected);
  }
}

TEST(RegistryItem, path_in_identity_folder_compares_the_text_below_the_registry_folder) {
  struct Case {
    std::string_view path;
    std::string_view registry;
    bool expected;
  };
  const Case cases[] = {
      {"/r/ann/local/pc/photos/a.md", "/r", true},
      {"/r/ann/local/pc", "/r/", true},
      {"/r/ann/local/pcx/a.md", "/r", true},  // a text prefix, not a component test
      {"/r/bob/local/pc/a.md", "/r", false},
      {"/r/ann/local", "/r", false},  // shorter than the identity folder
      {"/elsewhere/bob/a.md", "/r", true},  // not below the registry folder
      {"/rr/bob/a.md", "/r", true},
      {"ann/local/pc/a.md", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.path << " in " << c.registry);
    EXPECT_EQ(path_in_identity_folder(c.path, c.registry, "ann/local/pc"), c.expected);
  }
}

class RegistryItemFile : public ::testing::Test {
 protected:
  fs::path note(std::string_view rel, std::string_view text) { return dir_.write(rel, text); }
  lumvale::testing::TempDir dir_;
};

TEST_F(RegistryItemFile, fills_every_column_from_the_front_matter) {
  const auto path = note("ann/photos/2024/a.md",
                         "---\n"
                         "status: done\n"
                         "visual_status: not_applicable\n"
                         "audio_status: cancelled\n"
                         "source_file: /lib/IMG_1.HEIC\n"
                         "source_file_xxhash: 0123456789abcdef\n"
                         "cloud_identifier: cid\n"
                         "media_type: image\n"
                         "caption_retry_after: 2024-05-01T10:00:00.750Z\n"
                         "duration_secs: 12.5\n"
                         "caption: A dog\n"
                         "caption_model: m1\n"
                         "transcript_only: true\n"
                         "captured_at: 2024-05-01T10:00:00\n"
                         "voice_source: app_recorded\n"
                         "account_id: acct-1\n"
                         "registry_source: cloud\n"
                         "registry_provider: icloud\n"
                         "is_favorite: true\n"
                         "life_domains: [health, home]\n"
                         "people:\n- Ann\n- Bob\n"
                         "albums: []\n"
                         "latitude: 51.5\n"
                         "longitude: -0.1\n"
                         "utc_offset: 3600\n"
                         "live_video: ''\n"
                         "triage_status: pending\n"
                         "triage_urgency: soon\n"
                         "ocr_text: EXIT\n"
                         "---\n\n## Transcription\n\nhello there\n");
  auto item = registry_item_from_file(path);
  ASSERT_TRUE(item) << item.error().display();
  EXPECT_EQ(item->file_path, path.string());
  EXPECT_EQ(item->item_type, "photo");
  EXPECT_EQ(item->status, "done");
  EXPECT_EQ(item->visual_status, "notapplicable");
  EXPECT_EQ(item->audio_status, "cancelled");
  EXPECT_EQ(item->voice_source, "AppRecorded");
  EXPECT_EQ(item->triage_status, "pending");
  EXPECT_EQ(item->captured_at, 1714557600);  // read as UTC
  EXPECT_EQ(item->caption_retry_after, 1714557600);
  EXPECT_EQ(item->photo_uuid, "C89857D8-2908-0652-852F-25345B6BCF48");  // derived from source_file
  EXPECT_EQ(item->identity_id, "acct-1");
  EXPECT_EQ(item->source_type, "cloud");
  EXPECT_EQ(item->source_name, "icloud");
  EXPECT_EQ(item->life_domains, "health,home");
  EXPECT_EQ(item->people, "Ann,Bob");
  EXPECT_EQ(item->albums, "");
  EXPECT_EQ(item->transcription, "hello there");  // from the body
  EXPECT_EQ(item->transcript_only, true);
  EXPECT_EQ(item->duration_secs, 12.5);
  EXPECT_EQ(item->utc_offset, 3600);
  EXPECT_EQ(item->is_favorite, true);
  EXPECT_EQ(item->is_hidden, std::nullopt);
  EXPECT_EQ(live_photo(*item), 1);  // an empty live video still marks a live photo
  EXPECT_GT(item->file_mtime, 0);
  auto fts = registry_fts_texts(*item);
  ASSERT_TRUE(fts);
  EXPECT_EQ(fts->caption, "A dog");
  EXPECT_EQ(fts->transcription, "hello there");
  EXPECT_EQ(fts->ocr_text, "EXIT");
}

TEST_F(RegistryItemFile, minimal_note_leaves_optional_columns_unset) {
  const auto path = note("ann/voice/m.md",
                         "---\nstatus: pending\nidentity: ann\naccount_id: acct-1\nsource_file: /x.m4a\n"
                         "photo_uuid: ''\ncaption: ''\nlatitude: 0.0\nlongitude: 0.0\n---\n");
  auto item = registry_item_from_file(path);
  ASSERT_TRUE(item) << item.error().display();
  EXPECT_EQ(item->item_type, "voice_memo");
  EXPECT_EQ(item->status, "pending");
  EXPECT_EQ(item->captured_at, std::nullopt);
  EXPECT_EQ(item->visual_status, std::nullopt);
  EXPECT_EQ(item->identity_id, "ann");  // identity wins over account_id
  EXPECT_EQ(item->photo_uuid, "");      // an empty identifier is kept, not derived
  EXPECT_EQ(item->latitude, std::nullopt);  // 0,0 is no position
  EXPECT_EQ(item->no_location, true);
  EXPECT_EQ(live_photo(*item), std::nullopt);
  EXPECT_EQ(registry_fts_texts(*item), std::nullopt);  // only empty texts: no full-text row
}

TEST_F(RegistryItemFile, unreadable_notes_are_errors) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> text;  // none: no file at all
  };
  const Case cases[] = {
      {"missing", std::nullopt},
      {"no front matter", "just text\n"},
      {"bad status", "---\nstatus: finished\n---\n"},
      {"not UTF-8", "---\nstatus: done\ncaption: \xff\xfe\n---\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = c.text ? note(std::string(c.name) + ".md", *c.text) : dir_ / "missing.md";
    EXPECT_FALSE(registry_item_from_file(path));
  }
}

// Progress and failure logging of the parallel parse are decided by the counters'
// values, so feeding failing paths shows them without 12,000 real notes.
TEST(RegistryItemRebuildParse, reports_every_5000_files_and_logs_only_twenty_failures) {
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  log::add_sink(sink);

  std::mutex mutex;
  std::vector<std::pair<std::uint32_t, std::string>> reports;
  RebuildParseCounters counters;
  counters.total = 12000;
  counters.progress = [&](std::uint32_t percent, std::string_view message) {
    std::lock_guard lock(mutex);
    reports.emplace_back(percent, std::string(message));
  };
  lumvale::testing::TempDir dir;
  for (int i = 0; i < 12000; ++i) EXPECT_FALSE(parse_file_for_rebuild(counters, dir / "none.md"));
  log::remove_sink(sink);

  using Report = std::pair<std::uint32_t, std::string>;
  EXPECT_EQ(reports, (std::vector<Report>{{17, "Parsing files... (5000/12000)"}, {30, "Parsing files... (10000/12000)"}}));
  EXPECT_EQ(counters.errors.load(), 12000u);
  const std::string logged = captured.str();
  std::size_t lines = 0;
  for (std::size_t pos = 0; (pos = logged.find("Failed to parse \"", pos)) != std::string::npos; ++pos) ++lines;
  EXPECT_EQ(lines, 20u);
}

TEST(RegistryItemRebuildParse, returns_the_record_of_a_good_note) {
  lumvale::testing::TempDir dir;
  const auto path = dir.write("media/v.md", "---\nstatus: done\nmedia_type: video\n---\n");
  RebuildParseCounters counters;
  counters.total = 1;
  auto item = parse_file_for_rebuild(counters, path);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->item_type, "video");
  EXPECT_EQ(counters.processed.load(), 1u);
  EXPECT_EQ(counters.errors.load(), 0u);
}

}  // namespace
}  // namespace lumvale::services
