#include "core-lib/services/markdown_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include "core-lib/integrations/ffmpeg.h"
#include "core/log.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"
#include "core/text/time_text.h"
#include "platform/system_info.h"
#include "platform/testing/scoped_env.h"

extern char** environ;

namespace lumvale::services {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "lumvale::services::markdown_service";

// A one-second tone made by the real ffmpeg, with the given extra arguments.
void make_audio(const fs::path& out, std::vector<std::string> extra) {
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                                   "-y",     "-f",       "lavfi",        "-i",        "sine=d=1"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(out.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid;
  int rc = ::posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(rc, 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "ffmpeg could not make " << out;
}

// Debug lines of this module reach the capture while it lives.
class DebugLogs {
 public:
  DebugLogs() { log::set_filter(fmt::format("info,{}=debug", kTarget)); }
  ~DebugLogs() {
    const char* env = std::getenv("LV_LOG");
    if (!env || !*env || !log::set_filter(env))
      log::set_filter("info,httplib=warn,lumvale::http_client=warn");
  }
};

class MarkdownService : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", dir_.mkdir("home").string());
    library_ = *voice_memos_library_path();
  }

  // A library with the given rows (ZPATH, ZCUSTOMLABEL, ZENCRYPTEDTITLE; null as none).
  void make_library(const std::vector<std::array<std::optional<std::string>, 3>>& rows) {
    fs::create_directories(library_.parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(library_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE ZCLOUDRECORDING (Z_PK INTEGER PRIMARY KEY, ZPATH VARCHAR, "
                           "ZCUSTOMLABEL VARCHAR, ZENCRYPTEDTITLE VARCHAR, ZDURATION FLOAT)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(
                  db, "INSERT INTO ZCLOUDRECORDING (ZPATH, ZCUSTOMLABEL, ZENCRYPTEDTITLE) VALUES (?, ?, ?)",
                  -1, &stmt, nullptr),
              SQLITE_OK);
    for (const auto& row : rows) {
      for (int i = 0; i < 3; ++i) {
        if (row[i])
          sqlite3_bind_text(stmt, i + 1, row[i]->c_str(), -1, SQLITE_TRANSIENT);
        else
          sqlite3_bind_null(stmt, i + 1);
      }
      ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }

  void require_ffmpeg() {
    if (!integrations::find_ffmpeg()) GTEST_SKIP() << "ffmpeg is not on PATH";
  }

  testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
  fs::path library_;
};

TEST(VoiceMemoFileName, reads_the_time_of_the_voice_memos_naming_pattern) {
  struct Case {
    std::string_view name;
    std::optional<VoiceMemoFileNameTime> parsed;
  };
  const Case cases[] = {
      {"20240315 143022-4F2A.m4a", VoiceMemoFileNameTime{"2024-03-15T14:30:22Z", "4F2A.m4a"}},
      {"20240315 143022 copy-x.m4a", VoiceMemoFileNameTime{"2024-03-15T14:30:22Z", "x.m4a"}},
      {"20240229 000000-a-b", VoiceMemoFileNameTime{"2024-02-29T00:00:00Z", "a-b"}},
      {"20240315 143022.m4a", std::nullopt},
      {"20240315 1430222-", std::nullopt},
      {"20240315T143022-x.m4a", std::nullopt},
      {"20241332 120000-x.m4a", std::nullopt},
      {"20240315 250000-x.m4a", std::nullopt},
      {"20230229 120000-x.m4a", std::nullopt},
      {"2024031 1430221-x.m4a", std::nullopt},
      {"2024-315 143022-x.m4a", std::nullopt},
      {"20240315 14302é-x.m4a", std::nullopt},
      {"20240315 143022-", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_voice_memo_file_name_time(c.name), c.parsed);
  }
}

TEST_F(MarkdownService, reads_time_and_title_from_the_library_without_writing_it) {
  make_library({
      {"a.m4a", "2024-03-15T14:30:22Z", "  Recording 7  "},
      {"b.m4a", "", "Recording 7 (2)"},
      {"c.m4a", "Morning walk", "recording 7"},
      {"d.m4a", std::nullopt, "Recording"},
      {"e.m4a", "2024-03-15 14:30:22+01:00", "\u00a0Kitchen\n"},
      {"f.m4a", std::nullopt, "Recording 12b"},
      {"g.m4a", std::nullopt, std::nullopt},
  });
  const std::string before = testing::read_file(library_);
  struct Case {
    std::string_view key;
    std::optional<VoiceMemoLibraryEntry> entry;
    bool warns;
  };
  const Case cases[] = {
      {"a.m4a", VoiceMemoLibraryEntry{"2024-03-15T14:30:22Z", std::nullopt}, false},
      {"b.m4a", VoiceMemoLibraryEntry{std::nullopt, "Recording 7 (2)"}, false},
      {"c.m4a", VoiceMemoLibraryEntry{std::nullopt, "recording 7"}, true},
      {"d.m4a", VoiceMemoLibraryEntry{std::nullopt, "Recording"}, false},
      {"e.m4a", VoiceMemoLibraryEntry{"2024-03-15 14:30:22+01:00", "Kitchen"}, false},
      {"f.m4a", VoiceMemoLibraryEntry{std::nullopt, "Recording 12b"}, false},
      {"g.m4a", VoiceMemoLibraryEntry{}, false},
      {"A.m4a", std::nullopt, false},  // the key is used as is
      {" a.m4a", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    testing::LogCapture capture;
    EXPECT_EQ(lookup_voice_memo_entry(c.key), c.entry);
    EXPECT_EQ(
        capture.has(spdlog::level::warn, fmt::format("Voice Memos DB returned non-RFC3339 timestamp for "
                                                     "{}: Morning walk",
                                                     c.key)),
        c.warns);
  }
  EXPECT_EQ(testing::read_file(library_), before);
  EXPECT_FALSE(fs::exists(library_.string() + "-journal"));
  EXPECT_FALSE(fs::exists(library_.string() + "-wal"));
}

TEST_F(MarkdownService, a_library_that_cannot_be_read_gives_nothing) {
  DebugLogs debug;
  {
    testing::LogCapture capture;
    EXPECT_EQ(lookup_voice_memo_entry("a.m4a"), std::nullopt);
    EXPECT_TRUE(capture.has(spdlog::level::debug, "Voice Memos database not found at " + library_.string()));
    EXPECT_FALSE(fs::exists(library_)) << "the lookup must not create the library";
  }
  {
    dir_.write(fs::relative(library_, dir_.path()).string(), "not a database at all, just text");
    testing::LogCapture capture;
    EXPECT_EQ(lookup_voice_memo_entry("a.m4a"), std::nullopt);
    EXPECT_TRUE(capture.contains("Voice Memos DB query failed for a.m4a: "));
  }
  {
    fs::remove(library_);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(library_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE ZCLOUDRECORDING (ZPATH VARCHAR)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    testing::LogCapture capture;
    EXPECT_EQ(lookup_voice_memo_entry("a.m4a"), std::nullopt);
    EXPECT_TRUE(capture.contains("Voice Memos DB query failed for a.m4a: no such column: ZCUSTOMLABEL"));
  }
  {
    fs::remove(library_);
    make_library({{"a.m4a", "2024-03-15T14:30:22Z", "Walk"}});
    testing::LogCapture capture;
    EXPECT_EQ(lookup_voice_memo_entry("zzz.m4a"), std::nullopt);
    EXPECT_TRUE(capture.has(spdlog::level::debug, "No CloudRecordings row for: zzz.m4a"));
  }
}

TEST_F(MarkdownService, the_library_time_wins_and_no_probe_runs) {
  make_library({{"rec.m4a", "2024-03-15T14:30:22Z", "Walk"}});
  // An ffmpeg that leaves a mark when it runs.
  fs::path mark = dir_ / "probed";
  fs::path fake =
      dir_.write("bin/ffmpeg", fmt::format("#!/bin/sh\nPATH=/usr/bin:/bin touch '{}'\n", mark.string()));
  fs::permissions(fake, fs::perms::owner_all);
  env_.set("PATH", fake.parent_path().string());
  fs::path audio = dir_.write("20200101 000000-x.m4a", "");

  EXPECT_EQ(voice_memo_captured_at("rec.m4a", audio), "2024-03-15T14:30:22Z");
  EXPECT_FALSE(fs::exists(mark));

  // Without a row the probe runs, and the file name answers next.
  EXPECT_EQ(voice_memo_captured_at("other.m4a", audio), "2020-01-01T00:00:00Z");
  EXPECT_TRUE(fs::exists(mark));
}

TEST_F(MarkdownService, falls_back_from_container_to_file_name_to_birth_time) {
  require_ffmpeg();
  fs::path tagged = dir_ / "tagged.m4a";
  make_audio(tagged, {"-metadata", "creation_time=2024-05-01T10:00:00Z"});
  fs::path named = dir_ / "20240315 143022-4F2A.m4a";
  make_audio(named, {});
  fs::path plain = dir_ / "plain.m4a";
  make_audio(plain, {});

  EXPECT_EQ(voice_memo_captured_at("tagged-key", tagged), "2024-05-01T10:00:00.000000Z");

  {
    testing::LogCapture capture;
    EXPECT_EQ(voice_memo_captured_at("named-key", named), "2024-03-15T14:30:22Z");
    EXPECT_TRUE(
        capture.has(spdlog::level::warn,
                    "captured_at from filename parse (20240315 143022-4F2A.m4a): 2024-03-15T14:30:22Z (DB + "
                    "ffmpeg both failed — may drift across machines at year boundaries)"));
  }

  // A name that is not valid UTF-8 gives way to the key.
  fs::path unreadable = dir_ / "bad-\xff.m4a";
  EXPECT_EQ(voice_memo_captured_at("20240316 010203-k.m4a", unreadable), "2024-03-16T01:02:03Z");

  testing::LogCapture capture;
  auto born = file_birth_time(plain);
  auto result = voice_memo_captured_at("plain-key", plain);
  if (born) {
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, *born);
    EXPECT_TRUE(
        capture.contains("captured_at from file birth time (machine-dependent): " + plain.string() + " → "));
  } else {
    ASSERT_FALSE(result);  // this file system records no birth time
  }
}

TEST_F(MarkdownService, fails_when_every_source_fails) {
  auto result = voice_memo_captured_at("memo-key", dir_ / "nothing.m4a");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(),
            "Could not determine captured_at for voice memo: memo-key (every fallback failed)");
}

TEST_F(MarkdownService, birth_times_are_written_in_utc_with_a_numeric_offset) {
  fs::path file = dir_.write("f.txt", "x");
  EXPECT_EQ(file_birth_time(dir_ / "missing"), std::nullopt);
  auto born = platform::file_birth_time(file);
  if (!born) GTEST_SKIP() << "this file system records no birth time";
  auto text = file_birth_time(file);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->ends_with("+00:00")) << *text;
  auto parsed = text::parse_rfc3339(*text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->utc, std::chrono::time_point_cast<std::chrono::nanoseconds>(*born));
}

}  // namespace
}  // namespace lumvale::services
