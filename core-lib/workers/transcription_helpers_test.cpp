#include "core-lib/workers/transcription_helpers.h"

#include <gtest/gtest.h>

#include <string>

#include "core-lib/services/config_service.h"
#include "core/testing/temp_dir.h"
#include "platform/testing/scoped_env.h"

namespace lumvale::workers {
namespace {

using asset::AudioStatus;
using asset::VoiceSource;
using lumvale::testing::read_file;
using lumvale::testing::TempDir;

TEST(TranscriptionHelpers, hashes_files_as_sixteen_lower_case_hex_digits) {
  TempDir dir;
  auto empty = hash_file_xxh3(dir.write("empty.m4a", ""));
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(*empty, "2d06800538d394c2");

  // Larger than one read buffer: the streamed digest equals the one over the bytes.
  std::string big(600 * 1024, 'x');
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>(i);
  auto streamed = hash_file_xxh3(dir.write("big.wav", big));
  ASSERT_TRUE(streamed);
  EXPECT_EQ(*streamed, xxh3_hex(big));
  EXPECT_EQ(streamed->size(), 16u);

  EXPECT_FALSE(hash_file_xxh3(dir / "missing.wav"));
}

TEST(TranscriptionHelpers, has_transcript_on_disk_needs_done_and_words) {
  struct Case {
    const char* name;
    std::optional<AudioStatus> audio;
    std::optional<std::string> transcription;
    bool expected;
  };
  const Case cases[] = {
      {"done with words", AudioStatus::done, "hello", true},
      {"done, only white space", AudioStatus::done, "  \n\t \n", false},
      {"done, none", AudioStatus::done, std::nullopt, false},
      {"processing with words", AudioStatus::processing, "hello", false},
      {"no audio status", std::nullopt, "hello", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asset::AssetFrontmatter fm;
    fm.audio_status = c.audio;
    fm.transcription = c.transcription;
    EXPECT_EQ(has_transcript_on_disk(fm), c.expected);
  }
}

TEST(TranscriptionHelpers, replaces_the_front_matter_between_delimiter_lines) {
  asset::AssetFrontmatter fm;
  fm.status = asset::AssetStatus::done;
  fm.audio_status = AudioStatus::done;
  struct Case {
    const char* name;
    std::string note;
    std::optional<std::string> expected;  // none: "Invalid markdown format"
  };
  const Case cases[] = {
      {"body kept byte for byte", "---\nstatus: pending\n---\n# Voice Memo\n\nbody  \n",
       "---\nstatus: done\naudio_status: done\n---\n# Voice Memo\n\nbody  \n"},
      {"text before the opening line is dropped", "intro\n---\nstatus: pending\n---\nbody",
       "---\nstatus: done\naudio_status: done\n---\nbody"},
      {"a value holding --- does not move the split", "---\nstatus: pending\ntitle: a --- b\n---\nbody",
       "---\nstatus: done\naudio_status: done\n---\nbody"},
      {"closing line at the very end", "---\nstatus: pending\n---",
       "---\nstatus: done\naudio_status: done\n---"},
      {"no closing line", "---\nstatus: pending\nbody", std::nullopt},
      {"no delimiter at all", "just text", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = replace_frontmatter_text(c.note, fm);
    if (c.expected) {
      ASSERT_TRUE(out) << out.error().display();
      EXPECT_EQ(*out, *c.expected);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().display(), "Invalid markdown format");
    }
  }
}

TEST(TranscriptionHelpers, write_frontmatter_sync_leaves_a_note_without_closing_line_alone) {
  TempDir dir;
  auto note = dir.write("Memo.md", "---\nstatus: pending\nno closing line\n");
  asset::AssetFrontmatter fm;
  auto written = write_frontmatter_sync(note, fm);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(), "Invalid markdown format");
  EXPECT_EQ(read_file(note), "---\nstatus: pending\nno closing line\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "Memo.tmp"));

  auto good = dir.write("Good.md", "---\nstatus: pending\n---\nbody\n");
  fm.audio_status = AudioStatus::processing;
  ASSERT_TRUE(write_frontmatter_sync(good, fm));
  EXPECT_EQ(read_file(good), "---\nstatus: pending\naudio_status: processing\n---\nbody\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "Good.tmp"));
}

TEST(TranscriptionHelpers, warn_once_per_path_is_true_once_per_path) {
  // The set lives as long as the process: names of their own for each run of this test.
  static int run = 0;
  ++run;
  const std::filesystem::path a = "/vault/Registry/voice/helpers-test-a" + std::to_string(run) + ".md";
  const std::filesystem::path b = "/vault/Registry/voice/helpers-test-b" + std::to_string(run) + ".md";
  EXPECT_FALSE(was_path_warned(a));
  EXPECT_TRUE(warn_once_per_path(a));
  EXPECT_FALSE(warn_once_per_path(a));
  EXPECT_TRUE(was_path_warned(a));
  EXPECT_TRUE(warn_once_per_path(b));
}

TEST(TranscriptionHelpers, scan_priority_orders_app_recordings_then_media_then_kind) {
  struct Case {
    const char* path;
    ItemKind kind;
    bool app_recorded;
    int expected;
  };
  const Case cases[] = {
      {"/r/ann/media/2024/a.md", ItemKind::voice_memo, true, 0},
      {"/r/ann/voice/a.md", ItemKind::voice_memo, true, 0},
      {"/r/ann/media/2024/v.md", ItemKind::video, false, 1},
      {"C:\\r\\media\\v.md", ItemKind::video, false, 1},
      {"/r/ann/multimedia/v.md", ItemKind::video, false, 3},
      {"/r/ann/media.md", ItemKind::voice_memo, false, 2},
      {"/r/ann/voice/a.md", ItemKind::voice_memo, false, 2},
      {"/r/ann/photos/v.md", ItemKind::video, false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(scan_priority(PendingAudioItem{std::nullopt, c.path, c.kind, c.app_recorded}), c.expected);
  }
}

TEST(TranscriptionHelpers, capture_time_from_file_stem_cuts_fixed_positions) {
  struct Case {
    const char* file;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"20240501-093015.m4a", "2024-05-01T09:30:15Z"},
      {"/x/20240501 093015 Morning walk.m4a", "2024-05-01T09:30:15Z"},
      {"2024.m4a", std::nullopt},
      {"abcdefgh_ijklmn.wav", "abcd-ef-ghTij:kl:mnZ"},
      {"2024050\xC3\xA9-093015.m4a", std::nullopt},  // a cut inside a character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(capture_time_from_file_stem(c.file), c.expected);
  }
}

TEST(TranscriptionHelpers, resolves_a_recording_by_its_voice_source) {
  struct Case {
    const char* name;
    std::optional<VoiceSource> source;
    const char* note;
    const char* source_file;
    std::optional<std::string> expected;  // none: an error containing `error`
    const char* error;
  };
  const Case cases[] = {
      {"app recording as given", VoiceSource::app_recorded, "/v/voice/a.md", "/v/Media/memo.m4a",
       "/v/Media/memo.m4a", ""},
      {"imported as given", VoiceSource::cli_imported, "/v/voice/a.md", "memo.m4a", "memo.m4a", ""},
      {"unset: beside the note", std::nullopt, "/v/voice/a.md", "memo.m4a", "/v/voice/memo.m4a", ""},
      {"unset at the root", std::nullopt, "/a.md", "memo.m4a", "/memo.m4a", ""},
      {"voice memos app", VoiceSource::apple_voice_memos, "/v/voice/a.md", "memo.m4a", std::nullopt,
       "Failed to get voice memos path: Voice memos only available on macOS"},
      {"documents folder", VoiceSource::documents_folder, "/v/voice/a.md", "memo.m4a", std::nullopt,
       "/v/voice/a.md is a pre-v0.6.0 voice file (voice_source: documents_folder)"},
      {"unset without a folder", std::nullopt, "a.md", "memo.m4a", std::nullopt,
       "Cannot determine source file path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asset::AssetFrontmatter fm;
    fm.voice_source = c.source;
    auto out = resolve_voice_source_path(c.note, c.source_file, fm);
    if (c.expected) {
      ASSERT_TRUE(out) << out.error().display();
      EXPECT_EQ(*out, std::filesystem::path(*c.expected));
    } else {
      ASSERT_FALSE(out);
      EXPECT_NE(out.error().display().find(c.error), std::string::npos) << out.error().display();
    }
  }
  EXPECT_EQ(source_recording_path("rec.m4a", VoiceSource::apple_voice_memos), "/tmp/rec.m4a");
  EXPECT_EQ(source_recording_path("/v/rec.m4a", std::nullopt), "/v/rec.m4a");
}

TEST(TranscriptionHelpers, reads_segments_from_objects_and_arrays) {
  auto obj = parse_segment(R"({"text":"hi","startSeconds":1,"endSeconds":2.5,"extra":true})");
  ASSERT_TRUE(obj) << obj.error().display();
  EXPECT_EQ(*obj, (Segment{1.0, 2.5, "hi"}));
  auto arr = parse_segment(R"([0.5, 1, "there"])");
  ASSERT_TRUE(arr) << arr.error().display();
  EXPECT_EQ(*arr, (Segment{0.5, 1.0, "there"}));
  auto missing = parse_segment(R"({"endSeconds":2,"text":"x"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display().rfind("missing field `startSeconds`", 0), 0u)
      << missing.error().display();
  auto twice = parse_segment(R"({"startSeconds":1,"startSeconds":2,"endSeconds":2,"text":"x"})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().display().rfind("duplicate field `startSeconds`", 0), 0u);
  EXPECT_FALSE(parse_segment(R"({"startSeconds":"1","endSeconds":2,"text":"x"})"));
}

TEST(TranscriptionHelpers, small_tests_and_texts) {
  TempDir dir;
  auto file = dir.write("a.m4a", "x");
  EXPECT_TRUE(path_exists(file));
  EXPECT_FALSE(path_exists(dir / "nope"));
  EXPECT_FALSE(is_open_denied(file));
  EXPECT_FALSE(is_open_denied(dir / "nope"));  // missing is not denied
  EXPECT_EQ(visual_status_text(asset::VisualStatus::not_applicable), "notapplicable");
  EXPECT_EQ(visual_status_text(asset::VisualStatus::done), "done");
  EXPECT_EQ(visual_status_text(std::nullopt), std::nullopt);
}

TEST(TranscriptionHelpers, hands_spoken_answers_to_the_installed_delivery) {
  TempDir dir;
  platform::testing::ScopedEnv env;
  for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
    env.set(v, (dir / "home").string());
  env.set("LV_CONFIG_DIR", dir.mkdir("vault/.scribbet").string());
  services::clear_config_cache();
  auto without = hand_off_spoken_answer("/v/voice/a.md", "yes");
  ASSERT_TRUE(without);
  EXPECT_FALSE(*without);

  std::filesystem::path seen_queue, seen_note;
  std::string seen_text;
  set_spoken_answer_delivery(
      [&](const std::filesystem::path& queue, const std::optional<std::filesystem::path>&,
          const std::filesystem::path& note, std::string_view transcript) -> Result<bool> {
        seen_queue = queue;
        seen_note = note;
        seen_text = transcript;
        return true;
      });
  auto with = hand_off_spoken_answer("/v/voice/a.md", "yes please");
  set_spoken_answer_delivery({});
  services::clear_config_cache();
  ASSERT_TRUE(with);
  EXPECT_TRUE(*with);
  EXPECT_EQ(seen_queue.filename(), "spoken-answers.json");
  EXPECT_EQ(seen_note, "/v/voice/a.md");
  EXPECT_EQ(seen_text, "yes please");
}

}  // namespace
}  // namespace lumvale::workers
