#include "core/models/asset/asset_frontmatter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "core/testing/temp_dir.h"
#include "core/yaml/scalar.h"

namespace lumvale::asset {
namespace {

using namespace std::chrono;
using lumvale::testing::read_file;

std::filesystem::path testdata(std::string_view name) {
  return std::filesystem::path(LV_SOURCE_DIR) / "core/models/asset/testdata" / name;
}

// Compares with a golden file; LV_UPDATE_GOLDEN=1 rewrites it instead.
void expect_golden(std::string_view name, const std::string& actual) {
  if (std::getenv("LV_UPDATE_GOLDEN")) {
    std::ofstream(testdata(name), std::ios::binary) << actual;
    return;
  }
  EXPECT_EQ(actual, read_file(testdata(name))) << "golden file " << name;
}

AssetFrontmatter read_ok(std::string_view block) {
  auto fm = asset_frontmatter_from_yaml(block);
  EXPECT_TRUE(fm.has_value()) << fm.error().display() << "\n" << block;
  return fm.value_or(AssetFrontmatter{});
}

std::string write_ok(const AssetFrontmatter& fm) {
  auto text = asset_frontmatter_to_yaml(fm);
  EXPECT_TRUE(text.has_value()) << text.error().display();
  return text.value_or("");
}

std::string crlf(std::string_view lf) {
  std::string out;
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

UtcTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds frac = {}) {
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + frac;
}

TEST(AssetFrontmatter, reads_a_note_and_writes_it_in_its_own_form) {
  const std::string input = read_file(testdata("note_input.yaml"));
  for (const std::string& block : {input, crlf(input)}) {
    SCOPED_TRACE(block.find('\r') == std::string::npos ? "LF" : "CRLF");
    const AssetFrontmatter fm = read_ok(block);
    EXPECT_EQ(fm.title, "true");
    EXPECT_EQ(fm.duration_secs, 12.0);
    EXPECT_EQ(fm.transcribed_at, utc(2024, 5, 1, 9, 30, 0));
    EXPECT_EQ(fm.caption,
              "A garden path after rain.\nTwo chairs: one blue, one green.\nLight from the left.\n");
    EXPECT_EQ(fm.caption_model, "");
    const std::string written = write_ok(fm);
    expect_golden("note_output.yaml", written);
    // A second pass changes nothing.
    const AssetFrontmatter again = read_ok(written);
    EXPECT_EQ(again, fm);
    EXPECT_EQ(write_ok(again), written);
  }
}

// Every field set, so the golden file shows the whole order and every kind of value.
AssetFrontmatter full_record() {
  AssetFrontmatter f;
  f.status = AssetStatus::processing;
  f.visual_status = VisualStatus::not_applicable;
  f.audio_status = AudioStatus::cancelled;
  f.source_file = "/vault/Voice/memo.m4a";
  f.source_file_xxhash = "00f1e2d3c4b5a697";
  f.photo_uuid = "6F1C2D3E-0000-4A4B-9C9D-112233445566";
  f.local_identifier = "6F1C2D3E-0000-4A4B-9C9D-112233445566/L0/001";
  f.cloud_identifier = "AQ7x:abc";
  f.media_type = "audio";
  f.transcribed_at = utc(2024, 5, 1, 9, 30, 0);
  f.captioned_at = utc(2024, 5, 1, 9, 30, 0, milliseconds{250});
  f.duration_secs = 95.5;
  f.caption = "First line.\nSecond: line.\n";
  f.transcription = " starts with a space\nand ends without a line break";
  f.caption_model = "";
  f.transcription_language = "no";
  f.transcription_translated = false;
  f.language_override = "nb";
  f.caption_error = "image fetch failed: 404";
  f.caption_retry_after = utc(2024, 5, 2, 0, 0, 0, microseconds{1});
  f.caption_fetch_attempts = 4294967295u;
  f.caption_source = "preview";
  f.transcription_error = "Cancelled by user";
  f.transcription_partial = true;
  f.transcription_coverage_secs = 0.1;
  f.error = "# not a comment";
  f.lock = "host.local:4242:1714555800";
  f.md_created_at = "2024-05-01T09:30:00+00:00";
  f.captured_at = "2024-05-01 11:29:00";
  f.review_status = ReviewStatus::auto_reviewed;
  f.reviewed_at = utc(2024, 5, 3, 7, 0, 0, nanoseconds{1});
  f.source_type = -2147483647 - 1;
  f.detected_origin = DetectedOrigin::cloud_shared;
  f.original_filename = "IMG_0001.HEIC";
  f.intent = AssetIntent::reminder;
  f.intent_notes = "call: tomorrow";
  f.life_domains = std::vector<std::string>{"home", "007"};
  f.photo_modification_date = "2024-05-01 09:31:02 +0000";
  f.voice_source = VoiceSource::documents_folder;
  f.title = "null";
  f.source_clip = "clip-3";
  f.is_review_memo = true;
  f.visible_life_assets =
      std::vector<VisibleLifeAssetItem>{{"A1", "Life/2024/walk.md", "photo", "2024-04-30", "Walk"},
                                        {"A2", "Life/2024/talk.md", "voice", "2024-05-01", "two\nlines"}};
  f.identity = "default";
  f.registry_source = "cloud";
  f.registry_provider = "icloud";
  f.account_id = "acct-1";
  f.is_favorite = true;
  f.is_hidden = false;
  f.transcription_accepted = true;
  f.transcript_only = false;
  f.ephemeral = false;
  f.original_captured_at = "2024:05:01 11:29:00";
  f.date_source = DateSource::synced;
  f.last_synced_at = utc(2024, 5, 4, 0, 0, 0);
  f.sync_status = SyncStatus::pending_inbound;
  f.why_captured = "yes";
  f.people = std::vector<std::string>{};
  f.latitude = 59.9139;
  f.longitude = -10.75;
  f.locality = "Oslo";
  f.country = "Norway";
  f.location_name = "Slottsparken";
  f.no_location = false;
  f.utc_offset = -18000;
  f.live_video = "IMG_0001.MOV";
  f.origin = "camera";
  f.origin_app = "Camera";
  f.received = false;
  f.albums = std::vector<std::string>{"Summer", "  padded  "};
  f.triage_status = TriageStatus::done;
  f.triage_is_task = true;
  f.triage_urgency = "soon";
  f.triage_needs_claude = false;
  f.triage_extracted_task = "Call the plumber";
  f.triage_life_domains = std::vector<std::string>{"home"};
  f.triaged_at = utc(2024, 5, 1, 10, 0, 0);
  f.triage_reminder_created = true;
  f.memo_kind = "errand";
  f.memo_kind_by = "person";
  f.memo_about = "plumbing";
  f.ocr_text = "EXIT";
  f.device_make = "Apple";
  f.device_model = "iPhone 15";
  f.transcription_elapsed_secs = 1e-5;
  return f;
}

TEST(AssetFrontmatter, writes_every_field_in_order_and_reads_it_back) {
  const AssetFrontmatter full = full_record();
  const std::string written = write_ok(full);
  expect_golden("full.yaml", written);
  EXPECT_EQ(read_ok(written), full);
}

TEST(AssetFrontmatter, writes_only_status_when_nothing_else_is_set) {
  AssetFrontmatter fm;
  EXPECT_EQ(write_ok(fm), "status: pending\n");
  fm.status = AssetStatus::failed;
  EXPECT_EQ(write_ok(fm), "status: failed\n");
}

// Each line is read after `status: done` and the record written back: what each
// value reads as, shown by how it is written.
TEST(AssetFrontmatter, reads_values_by_the_record_rules) {
  struct Case {
    std::string_view input;
    std::string_view written;  // after "status: done\n"
  } cases[] = {
      {"caption: ''", "caption: ''\n"},
      {"caption:", ""},
      {"caption: ~", ""},
      {"caption: Null", ""},
      {"caption: 'null'", "caption: 'null'\n"},
      {"caption: true", "caption: 'true'\n"},
      {"title: 2024", "title: '2024'\n"},
      {"title: \"x\\ty\"", "title: 'x\ty'\n"},
      {"title: !!str 12", "title: '12'\n"},
      {"caption: >\n  folded\n  lines\n", "caption: |\n  folded lines\n"},
      {"status: 'done'", "status: done\n"},  // in place of the leading status line
      {"review_status: ~", ""},
      {"visual_status: not_applicable", "visual_status: not_applicable\n"},
      {"audio_status: cancelled", "audio_status: cancelled\n"},
      {"sync_status: conflict", "sync_status: conflict\n"},
      {"voice_source: \"app_recorded\"", "voice_source: app_recorded\n"},
      {"is_favorite: TRUE", "is_favorite: true\n"},
      {"is_hidden: False", "is_hidden: false\n"},
      {"duration_secs: 12", "duration_secs: 12.0\n"},
      {"latitude: .NaN", "latitude: .nan\n"},
      {"longitude: -.inf", "longitude: -.inf\n"},
      {"transcription_coverage_secs: 1e3", "transcription_coverage_secs: 1000.0\n"},
      {"caption_fetch_attempts: 4294967295", "caption_fetch_attempts: 4294967295\n"},
      {"caption_fetch_attempts: 007", "caption_fetch_attempts: 7\n"},
      {"source_type: -2147483648", "source_type: -2147483648\n"},
      {"source_type: 0x10", "source_type: 16\n"},
      {"utc_offset: -18000", "utc_offset: -18000\n"},
      {"utc_offset: -9223372036854775808", "utc_offset: -9223372036854775808\n"},
      {"transcribed_at: 2024-05-01T11:30:00+02:00", "transcribed_at: 2024-05-01T09:30:00Z\n"},
      {"transcribed_at: 2024-05-01 11:30:00.25-02:00", "transcribed_at: 2024-05-01T13:30:00.250Z\n"},
      {"transcribed_at: '2024-05-01T09:30:00.000001z'", "transcribed_at: 2024-05-01T09:30:00.000001Z\n"},
      {"life_domains: []", "life_domains: []\n"},
      {"life_domains: [a, 'b', ~, '']", "life_domains:\n  - a\n  - b\n  - '~'\n  - ''\n"},
      {"people: ~", ""},
      {"visible_life_assets:\n- {title: T, date: D, asset_type: A, file_path: F, ref_label: R, extra: x}",
       "visible_life_assets:\n  - ref_label: R\n    file_path: F\n    asset_type: A\n    date: D\n    title: "
       "T\n"},
      {"rating: 5", ""},
      {"nested: {deep: [1, {x: *anchor}]}", ""},
      {"[complex, key]: value", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const bool replaces_status = c.input.starts_with("status:");
    const std::string block =
        replaces_status ? std::string(c.input) : "status: done\n" + std::string(c.input);
    const std::string expected =
        replaces_status ? std::string(c.written) : "status: done\n" + std::string(c.written);
    EXPECT_EQ(write_ok(read_ok(block)), expected);
  }
}

TEST(AssetFrontmatter, refuses_a_block_that_breaks_a_rule) {
  constexpr std::string_view kStatuses = "expected one of `pending`, `processing`, `done`, `failed`";
  struct Case {
    std::string_view block;
    std::string error;
  } cases[] = {
      {"", "missing field `status`"},
      {"# only a comment\n", "missing field `status`"},
      {"~", "missing field `status`"},
      {"title: x\nrating: 5\n", "missing field `status`"},
      {"- status: done\n", "invalid type: sequence, expected struct AssetFrontmatter at line 1 column 1"},
      {"just text\n",
       "invalid type: string \"just text\", expected struct AssetFrontmatter at line 1 column 1"},
      {"status: done\ntitle: a\nstatus: done\n", "duplicate field `status` at line 3 column 1"},
      {"status: done\ntitle:\ntitle: b\n", "duplicate field `title` at line 3 column 1"},
      {"status: Done", fmt::format("unknown variant `Done`, {} at line 1 column 9", kStatuses)},
      {"status: DONE", fmt::format("unknown variant `DONE`, {} at line 1 column 9", kStatuses)},
      {"status: completed", fmt::format("unknown variant `completed`, {} at line 1 column 9", kStatuses)},
      {"status: ~", fmt::format("unknown variant `~`, {} at line 1 column 9", kStatuses)},
      {"status:\n", fmt::format("unknown variant ``, {} at line 1 column 8", kStatuses)},
      {"status: [done]", "invalid type: sequence, expected a string at line 1 column 9"},
      {"status: done\nvisual_status: notapplicable",
       "unknown variant `notapplicable`, expected one of `pending`, `processing`, `done`, `failed`, "
       "`not_applicable` at line 2 column 16"},
      {"status: done\nvisual_status: cancelled",
       "unknown variant `cancelled`, expected one of `pending`, `processing`, `done`, `failed`, "
       "`not_applicable` at line 2 column 16"},
      {"status: done\nvoice_source: AppRecorded",
       "unknown variant `AppRecorded`, expected one of `apple_voice_memos`, `app_recorded`, `media_folder`, "
       "`cli_imported`, `documents_folder` at line 2 column 15"},
      {"status: done\ntriage_status: processing",
       "unknown variant `processing`, expected one of `pending`, `done`, `failed` at line 2 column 16"},
      {"status: done\naudio_status: picked_up",
       "unknown variant `picked_up`, expected one of `pending`, `processing`, `done`, `failed`, "
       "`not_applicable`, `cancelled` at line 2 column 15"},
      {"status: done\nis_hidden: yes",
       "invalid type: string \"yes\", expected a boolean at line 2 column 12"},
      {"status: done\nis_hidden: 'true'",
       "invalid type: string \"true\", expected a boolean at line 2 column 12"},
      {"status: done\nis_hidden: 1", "invalid type: integer `1`, expected a boolean at line 2 column 12"},
      {"status: done\nduration_secs: 'twelve'",
       "invalid type: string \"twelve\", expected f64 at line 2 column 16"},
      {"status: done\nduration_secs: '12'", "invalid type: string \"12\", expected f64 at line 2 column 16"},
      {"status: done\nduration_secs: -0x10",
       "invalid type: string \"-0x10\", expected f64 at line 2 column 16"},
      {"status: done\ncaption_fetch_attempts: -1",
       "invalid value: integer `-1`, expected u32 at line 2 column 25"},
      {"status: done\ncaption_fetch_attempts: 4294967296",
       "invalid value: integer `4294967296`, expected u32 at line 2 column 25"},
      {"status: done\ncaption_fetch_attempts: 1.5",
       "invalid type: floating point `1.5`, expected u32 at line 2 column 25"},
      {"status: done\ncaption_fetch_attempts: 1e3",
       "invalid type: floating point `1000.0`, expected u32 at line 2 column 25"},
      {"status: done\nsource_type: 2147483648",
       "invalid value: integer `2147483648`, expected i32 at line 2 column 14"},
      {"status: done\nsource_type: -2147483649",
       "invalid value: integer `-2147483649`, expected i32 at line 2 column 14"},
      {"status: done\nutc_offset: 9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64 at line 2 column 13"},
      {"status: done\nutc_offset: 99999999999999999999",
       "invalid value: integer `99999999999999999999`, expected i64 at line 2 column 13"},
      {"status: done\ntranscribed_at: 2024-05-01",
       "invalid value: string \"2024-05-01\", expected an RFC 3339 date and time with a UTC offset at line 2 "
       "column 17"},
      {"status: done\ntranscribed_at: 2024-05-01T11:30:00",
       "invalid value: string \"2024-05-01T11:30:00\", expected an RFC 3339 date and time with a UTC offset "
       "at "
       "line 2 column 17"},
      {"status: done\ntranscribed_at: [2024]",
       "invalid type: sequence, expected an RFC 3339 date and time with a UTC offset at line 2 column 17"},
      {"status: done\ntitle: [a]", "invalid type: sequence, expected a string at line 2 column 8"},
      {"status: done\ntitle: {a: b}", "invalid type: map, expected a string at line 2 column 8"},
      {"status: done\ntitle: &t x\ncaption: *t",
       "invalid type: alias `*t`, expected a string at line 3 column 10"},
      {"status: done\nlife_domains: home",
       "invalid type: string \"home\", expected a sequence at line 2 column 15"},
      {"status: done\nlife_domains: [a, [b]]",
       "invalid type: sequence, expected a string at line 2 column 19"},
      {"status: done\nvisible_life_assets:\n  - ref_label: R\n    file_path: F\n    asset_type: A\n    date: "
       "D\n",
       "missing field `title` at line 3 column 5"},
      {"status: done\nvisible_life_assets:\n  - {ref_label: R, date: D, date: E}",
       "duplicate field `date` at line 3 column 29"},
      {"status: done\nvisible_life_assets: [x]",
       "invalid type: string \"x\", expected struct VisibleLifeAssetItem at line 2 column 23"},
      {"status: done\nrating: [unclosed\n",
       "did not find expected ',' or ']' at line 3 column 1, while parsing a flow sequence at line 2 column "
       "9"},
      {"status: done\n---\nstatus: done\n", "more than one YAML document at line 2 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    auto fm = asset_frontmatter_from_yaml(c.block);
    ASSERT_FALSE(fm.has_value());
    EXPECT_EQ(fm.error().display(), c.error);
  }
}

// Texts that trip up emitters survive a write and a read wherever a text can stand.
TEST(AssetFrontmatter, keeps_tricky_texts_as_they_are) {
  const std::string_view texts[] = {
      "007",
      "1.5",
      ".inf",
      "yes",
      "on",
      "~",
      "",
      "# x",
      "- x",
      "key: value",
      "  both  ",
      "\ttab",
      "tab\t",
      "emoji \U0001F600\u200d",
      "'",
      "null",
      "True",
      "0x10",
      "1e3",
      "-",
      ":",
      "@x",
      "`x",
      "%x",
      "!x",
      "&x",
      "*x",
      "|",
      ">",
      "\"quoted\"",
      "[a]",
      "{a}",
      "    ",
      "trailing newline\n",
      "two newlines\n\n",
      " \nx",
  };
  for (std::string_view text : texts) {
    SCOPED_TRACE(yaml::debug_quoted(text));
    AssetFrontmatter fm;
    fm.title = std::string(text);
    fm.transcription = std::string(text);
    fm.people = std::vector<std::string>{std::string(text), "next"};
    fm.visible_life_assets =
        std::vector<VisibleLifeAssetItem>{{"r", "f", "a", std::string(text), std::string(text)}};
    fm.origin_app = "after";
    const std::string written = write_ok(fm);
    const AssetFrontmatter back = read_ok(written);
    EXPECT_EQ(back, fm) << written;
    EXPECT_EQ(write_ok(back), written);
  }
}

TEST(AssetFrontmatter, refuses_to_write_text_that_is_not_utf8) {
  AssetFrontmatter fm;
  fm.title = "caf\xe9";
  auto text = asset_frontmatter_to_yaml(fm);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().display(), "field `title` is not valid UTF-8");
}

TEST(AssetFrontmatter, settles_status_after_a_worker) {
  AssetFrontmatter fm;
  fm.status = AssetStatus::processing;
  fm.visual_status = VisualStatus::done;
  settle_status_after_worker(fm);
  EXPECT_EQ(fm.status, AssetStatus::processing);  // audio unset is not finished
  fm.audio_status = AudioStatus::not_applicable;
  settle_status_after_worker(fm);
  EXPECT_EQ(fm.status, AssetStatus::done);
}

}  // namespace
}  // namespace lumvale::asset
