#include "core-lib/daemon/transcription_bodies.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "core/json/reader.h"

namespace lumvale::daemon {
namespace {

TEST(TranscriptionBodies, import_file_body_takes_path_and_an_optional_language) {
  struct Case {
    std::string body;
    int status;  // 0: read
    ImportFileBody expected;
    std::string text = {};
  };
  const std::string fit = "Failed to deserialize the JSON body into the target type: ";
  const Case cases[] = {
      {R"({"path":"/a.wav"})", 0, {"/a.wav", std::nullopt}},
      {R"({"path":"/a.wav","language":null})", 0, {"/a.wav", std::nullopt}},
      {R"({"path":"/a.wav","language":"de"})", 0, {"/a.wav", "de"}},
      {R"(["/a.wav"])", 0, {"/a.wav", std::nullopt}},
      {R"(["/a.wav","auto"])", 0, {"/a.wav", "auto"}},
      {R"({"language":"de"})", 422, {}, fit + "missing field `path` at line 1 column 17"},
      {R"({"path":null})", 422, {}, fit + "path: invalid type: null, expected a string at line 1 column 12"},
      {"[]", 422, {}, fit + "invalid length 0, expected struct ImportFileBody with 2 elements at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto read = read_json_record<ImportFileBody>(c.body, read_import_file_body);
    if (c.status == 0) {
      ASSERT_TRUE(read.has_value()) << read.error().text;
      EXPECT_EQ(*read, c.expected);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().status, c.status);
      EXPECT_EQ(read.error().text, c.text);
    }
  }
}

TEST(TranscriptionBodies, recording_query_defaults_and_refusals) {
  struct Case {
    std::string query;
    std::optional<RecordingQuery> expected;  // none: refused with `message`
    std::string message = {};
  };
  RecordingQuery defaults;
  RecordingQuery full{"wav", true, "c1", "2024-05-01T10:00:00+02:00", "q.md", "de"};
  RecordingQuery empty_clip = defaults;
  empty_clip.clip = "";
  const Case cases[] = {
      {"", defaults},
      {"ext=wav&ephemeral=true&clip=c1&captured_at=2024-05-01T10%3A00%3A00%2B02%3A00&answers=q.md&language=de",
       full},
      {"clip=&other=1&other=2", empty_clip},
      {"ephemeral=1", std::nullopt, "provided string was not `true` or `false`"},
      {"ephemeral=True", std::nullopt, "provided string was not `true` or `false`"},
      {"ext=wav&ext=m4a", std::nullopt, "duplicate field `ext`"},
      // Bytes that are not UTF-8 could never stand in the note: refused before any write.
      {"language=%ff%fe", std::nullopt, "invalid UTF-8 in field `language`"},
      {"clip=%c3", std::nullopt, "invalid UTF-8 in field `clip`"},
      {"other=%ff&language=fr", [] {
         RecordingQuery q;
         q.language = "fr";
         return q;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto read = read_query_record<RecordingQuery>(c.query, read_recording_query);
    if (c.expected) {
      ASSERT_TRUE(read.has_value()) << read.error().text;
      EXPECT_EQ(*read, *c.expected);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().status, 400);
      EXPECT_EQ(read.error().text, "Failed to deserialize query string: " + c.message);
    }
  }
}

TEST(TranscriptionBodies, list_entries_write_null_for_missing_values_and_leave_out_a_missing_title) {
  TranscriptionEntry bare;
  bare.file_path = "/v/a.md";
  TranscriptionEntry full = bare;
  full.captured_at = std::chrono::sys_seconds(std::chrono::seconds(1710408413));
  full.title = "Title";
  full.transcript_only = false;
  full.duration_secs = 2.5;
  auto reply = nlohmann::json::parse(transcription_list_reply({bare, full}));
  ASSERT_EQ(reply["entries"].size(), 2u);
  EXPECT_TRUE(reply["ok"].get<bool>());
  const auto& first = reply["entries"][0];
  EXPECT_FALSE(first.contains("title"));
  EXPECT_TRUE(first["captured_at"].is_null());
  EXPECT_TRUE(first["transcript_only"].is_null());
  EXPECT_EQ(first["status"], "pending");
  EXPECT_EQ(first.size(), 11u);
  const auto& second = reply["entries"][1];
  EXPECT_EQ(second["captured_at"], "2024-03-14T09:26:53+00:00");
  EXPECT_EQ(second["title"], "Title");
  EXPECT_EQ(second["transcript_only"], false);
  EXPECT_EQ(second["duration_secs"], 2.5);
  EXPECT_EQ(transcription_list_not_ready_reply(),
            R"({"entries":[],"message":"Registry index not ready","ok":true})");
}

}  // namespace
}  // namespace lumvale::daemon
