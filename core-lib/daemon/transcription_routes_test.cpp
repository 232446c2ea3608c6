#include "core-lib/daemon/transcription_routes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "core-lib/daemon/daemon_state.h"
#include "core-lib/daemon/event_bus.h"
#include "core-lib/daemon/http_server.h"
#include "core-lib/daemon/testing/raw_http_client.h"
#include "core-lib/integrations/testing/media_fixtures.h"
#include "core-lib/services/registry_index.h"
#include "core-lib/services/testing/registry_test.h"
#include "core-lib/utils/frontmatter.h"
#include "core-lib/workers/gpu_scheduler.h"

namespace lumvale::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

struct Response {
  int status = 0;
  std::string body;
  json value() const { return json::parse(body, nullptr, false); }
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A short real recording (the import looks at what a file holds).
fs::path make_clip(const fs::path& to) {
  fs::create_directories(to.parent_path());
  EXPECT_EQ(integrations::run_ffmpeg({"-f", "lavfi", "-i", "sine=d=0.5", "-f", "mp3", to.string()}), 0);
  return to;
}

std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) out.push_back(it->path());
  std::ranges::sort(out);
  return out;
}

class TranscriptionRoutesTest : public services::RegistryTest {
 protected:
  void SetUp() override {
    services::RegistryTest::SetUp();
    auto bus = EventBus::create();
    state_ = std::make_shared<DaemonState>(bus, bus_emitter(bus), "token");
    state_->registry.set(index_);
    subscriber_.emplace(bus->subscribe());
    Router router(
        {
            {Method::GET, "/transcriptions", transcriptions_list_route},
            {Method::POST, "/transcriptions/accept", transcriptions_accept_route},
            {Method::POST, "/transcriptions/record", transcriptions_record_route, kRecordingBodyLimit},
            {Method::POST, "/transcriptions/import-file", transcriptions_import_file_route},
        },
        &in_flight_);
    router.attach_state(state_);
    auto started = start_http_server(std::move(router), 0);
    ASSERT_TRUE(started) << started.error().display();
    server_ = std::move(*started);
  }

  void TearDown() override {
    server_.reset();
    services::RegistryTest::TearDown();
  }

  Response send(std::string_view method, std::string_view target, std::string_view body = {},
                std::string_view content_type = "application/json") {
    const std::uint16_t port = server_->port();
    testing::Conn c(port, 20s);
    EXPECT_TRUE(c.ok());
    std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(port) + "\r\nConnection: close\r\n";
    if (!content_type.empty()) request += "Content-Type: " + std::string(content_type) + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    request += body;
    c.send(request);
    const std::string raw = c.read_all();
    return Response{testing::status_of(raw), testing::body_of(raw)};
  }

  std::vector<std::string> drained_events() {
    std::vector<std::string> out;
    while (auto message = subscriber_->try_next())
      if (auto* event = std::get_if<DaemonEvent>(&*message)) out.push_back(event->event + " " + event->payload_json().dump());
    return out;
  }

  void sql(const std::string& text) {
    auto connection = index_->lock();
    auto done = connection->exec(text);
    ASSERT_TRUE(done) << done.error().display();
  }

  fs::path vault() const { return dir_ / "vault"; }
  fs::path media() const { return vault() / "Media"; }

  asset::AssetFrontmatter frontmatter_of(const fs::path& note) {
    auto fm = utils::parse_asset_frontmatter(read_file(note));
    EXPECT_TRUE(fm.has_value()) << fm.error().display();
    return fm ? *fm : asset::AssetFrontmatter{};
  }

  std::shared_ptr<DaemonState> state_;
  std::optional<Subscriber> subscriber_;
  InFlightRequests in_flight_;
  std::unique_ptr<ApiServer> server_;
};

// ---------------------------------------------------------------- list

TEST_F(TranscriptionRoutesTest, list_reads_voice_memo_rows_newest_first_with_their_conversions) {
  sql("INSERT INTO registry_items (file_path, item_type, captured_at, status, title, transcript_only, "
      "transcription) VALUES "
      "('/v/old.md', 'voice_memo', 1000, 'done', 'Old', 1, 'hello'),"
      "('/v/new.md', 'voice_memo', 1710408413.9, NULL, NULL, 0, NULL),"
      "('/v/undated.md', 'voice_memo', NULL, 'pending', NULL, NULL, NULL),"
      "('/v/neg.md', 'voice_memo', -1.5, 'done', NULL, NULL, NULL),"
      "('/v/photo.md', 'photo', 2000000000, 'done', NULL, NULL, NULL)");
  auto reply = send("GET", "/transcriptions?limit=1").value();
  ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
  ASSERT_FALSE(reply.contains("message"));
  const auto& entries = reply["entries"];
  ASSERT_EQ(entries.size(), 4u) << reply.dump();
  EXPECT_EQ(entries[0]["file_path"], "/v/new.md");
  EXPECT_EQ(entries[0]["captured_at"], "2024-03-14T09:26:53+00:00");
  EXPECT_EQ(entries[0]["status"], "pending");
  EXPECT_FALSE(entries[0].contains("title"));
  EXPECT_EQ(entries[0]["transcript_only"], false);
  EXPECT_TRUE(entries[0]["transcription"].is_null());
  EXPECT_EQ(entries[1]["file_path"], "/v/old.md");
  EXPECT_EQ(entries[1]["title"], "Old");
  EXPECT_EQ(entries[1]["transcript_only"], true);
  EXPECT_EQ(entries[2]["captured_at"], "1969-12-31T23:59:59+00:00");
  EXPECT_EQ(entries[3]["file_path"], "/v/undated.md");
  EXPECT_TRUE(entries[3]["captured_at"].is_null());
  EXPECT_TRUE(entries[3]["transcript_only"].is_null());
}

TEST_F(TranscriptionRoutesTest, list_without_an_index_is_not_ready_and_a_bad_row_fails_the_whole_list) {
  EXPECT_EQ(send("GET", "/transcriptions").body, R"({"entries":[],"ok":true})");

  sql("INSERT INTO registry_items (file_path, item_type, captured_at) VALUES ('/v/a.md', 'voice_memo', 5),"
      "('/v/b.md', 'voice_memo', 'yesterday')");
  auto failed = send("GET", "/transcriptions").value();
  EXPECT_EQ(failed["ok"], false);
  EXPECT_TRUE(failed.contains("error"));
  EXPECT_FALSE(failed.contains("entries"));

  state_->registry.set(nullptr);
  EXPECT_EQ(send("GET", "/transcriptions").body, R"({"entries":[],"message":"Registry index not ready","ok":true})");
}

// ---------------------------------------------------------------- accept

TEST_F(TranscriptionRoutesTest, accept_deletes_the_recording_and_marks_the_note) {
  const fs::path recording = dir_.write("vault/Media/memo-1.m4a", "sound");
  const fs::path memo = note("me/voice/2024/01/01/memo-1.md",
                             "audio_status: done\nsource_file: " + recording.string() +
                                 "\nvoice_source: app_recorded\ntranscription: hi\n");
  dir_.write("vault/Registry/me/voice/2024/01/01/memo-1.md",
             read_file(memo) + "\n# Voice Memo\n\n## Transcription\n\nhi\n");
  const std::string body = json{{"file_path", memo.string()}}.dump();
  auto reply = send("POST", "/transcriptions/accept", body);
  EXPECT_EQ(reply.body, R"({"ok":true})");
  EXPECT_FALSE(fs::exists(recording));
  auto fm = frontmatter_of(memo);
  EXPECT_EQ(fm.transcription_accepted, true);
  EXPECT_EQ(fm.transcript_only, true);
  EXPECT_NE(read_file(memo).find("## Transcription\n\nhi"), std::string::npos);  // the body stays
  EXPECT_EQ(drained_events(), (std::vector<std::string>{
                                  "transcription-accepted " + json{{"file_path", memo.string()}}.dump(),
                                  "registry-updated {}"}));

  // Again: the recording is gone already, which is only logged.
  EXPECT_EQ(send("POST", "/transcriptions/accept", body).body, R"({"ok":true})");
}

TEST_F(TranscriptionRoutesTest, accept_outcomes) {
  const fs::path beside = dir_.write("vault/Registry/me/voice/2024/01/02/clip.m4a", "sound");
  const fs::path outside_sound = dir_.write("elsewhere/private.m4a", "keep me");
  const fs::path outside_note = dir_.write("elsewhere/note.md", "---\nstatus: done\nsource_file: " +
                                                                    outside_sound.string() +
                                                                    "\nvoice_source: app_recorded\n---\n");
  struct Case {
    std::string name;
    fs::path note;
    std::string reply_error;  // empty: ok
  };
  const Case cases[] = {
      {"no source", note("me/voice/a.md", "audio_status: done\n"), ""},
      // The registry holds notes: a recording beside a note is not the daemon's to delete.
      {"beside the note", note("me/voice/2024/01/02/clip.md", "source_file: clip.m4a\n"),
       "Refusing to delete source audio " + beside.string()},
      {"apple", note("me/voice/b.md", "source_file: /x/y.m4a\nvoice_source: apple_voice_memos\n"),
       "Voice memos only available on macOS"},
      {"missing", vault() / "Registry/me/voice/none.md", "Markdown file not found: " + (vault() / "Registry/me/voice/none.md").string()},
      {"no front matter", dir_.write("vault/Registry/me/voice/plain.md", "just text\n"),
       "Failed to parse frontmatter for " + (vault() / "Registry/me/voice/plain.md").string()},
      // A note outside the library is neither rewritten nor allowed to delete its source.
      {"outside", outside_note,
       "Refusing to change " + outside_note.string() + ": it is not a note in the library"},
      // A library note whose source lies outside the library's folders keeps it.
      {"foreign source",
       note("me/voice/c.md", "source_file: " + outside_sound.string() + "\nvoice_source: app_recorded\n"),
       "Refusing to delete source audio " + outside_sound.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = fs::exists(c.note) ? read_file(c.note) : "";
    auto reply = send("POST", "/transcriptions/accept", json{{"file_path", c.note.string()}}.dump()).value();
    if (c.reply_error.empty()) {
      EXPECT_EQ(reply, json({{"ok", true}}));
      EXPECT_EQ(frontmatter_of(c.note).transcription_accepted, true);
      EXPECT_EQ(drained_events().size(), 2u);
    } else {
      EXPECT_EQ(reply["ok"], false);
      EXPECT_TRUE(reply["error"].get<std::string>().starts_with(c.reply_error)) << reply.dump();
      if (fs::exists(c.note)) {
        EXPECT_EQ(read_file(c.note), before);
      }
      EXPECT_TRUE(drained_events().empty());
    }
  }
  EXPECT_EQ(read_file(beside), "sound");
  EXPECT_EQ(frontmatter_of(vault() / "Registry/me/voice/a.md").transcript_only, std::nullopt);
  EXPECT_EQ(read_file(outside_sound), "keep me");

  EXPECT_EQ(send("POST", "/transcriptions/accept", "{}").status, 422);
}

TEST_F(TranscriptionRoutesTest, accept_never_deletes_a_note_or_a_file_the_daemon_does_not_own) {
  // The person's own media folder: read and transcribed, never emptied.
  auto config = services::load_app_config();
  ASSERT_TRUE(config);
  config->media_folders = std::vector<std::string>{(dir_ / "music").string()};
  ASSERT_TRUE(services::save_app_config(*config));
  services::clear_config_cache();

  const fs::path sibling = note("me/voice/2024/01/03/sibling.md", "audio_status: done\n");
  const fs::path in_media_note = dir_.write("vault/Media/stray.md", "---\nstatus: done\n---\n");
  const fs::path own_song = dir_.write("music/song.m4a", "the person's song");
  const fs::path text_in_media = dir_.write("vault/Media/list.txt", "milk");
  struct Case {
    std::string name;
    std::string source_lines;
    fs::path kept;
  };
  const Case cases[] = {
      {"a note beside it", "source_file: sibling.md\n", sibling},
      {"a note by its full path", "source_file: " + sibling.string() + "\nvoice_source: media_folder\n", sibling},
      {"a note in Media", "source_file: " + in_media_note.string() + "\nvoice_source: app_recorded\n", in_media_note},
      {"not a recording in Media", "source_file: " + text_in_media.string() + "\nvoice_source: app_recorded\n",
       text_in_media},
      {"a configured media folder", "source_file: " + own_song.string() + "\nvoice_source: media_folder\n",
       own_song},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string kept_text = read_file(c.kept);
    const fs::path memo = note("me/voice/2024/01/03/accepting.md", "audio_status: done\n" + c.source_lines);
    const std::string before = read_file(memo);
    auto reply = send("POST", "/transcriptions/accept", json{{"file_path", memo.string()}}.dump()).value();
    EXPECT_EQ(reply["ok"], false) << reply.dump();
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with("Refusing to delete source audio ")) << reply.dump();
    EXPECT_EQ(read_file(c.kept), kept_text);
    EXPECT_EQ(read_file(memo), before);
  }
  EXPECT_TRUE(drained_events().empty());
}

// ---------------------------------------------------------------- upload

TEST_F(TranscriptionRoutesTest, upload_stores_the_recording_files_its_note_and_queues_an_immediate_job) {
  auto scheduler = workers::new_gpu_scheduler();
  state_->gpu_scheduler.set(scheduler);

  auto reply = send("POST", "/transcriptions/record?ext=.WAV&captured_at=2024-05-01T10:00:00%2B02:00",
                    "RIFF-sound", "application/octet-stream")
                   .value();
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_TRUE(reply["answers_linked"].is_null());
  const fs::path note = reply["file_path"].get<std::string>();
  ASSERT_TRUE(fs::exists(note));
  auto fm = frontmatter_of(note);
  EXPECT_EQ(fm.audio_status, asset::AudioStatus::pending);
  EXPECT_EQ(fm.voice_source, asset::VoiceSource::app_recorded);
  ASSERT_TRUE(fm.source_file);
  EXPECT_EQ(fs::path(*fm.source_file).parent_path(), media());
  EXPECT_EQ(fs::path(*fm.source_file).extension(), ".wav");
  EXPECT_EQ(read_file(*fm.source_file), "RIFF-sound");

  auto queued = scheduler->queue_snapshot(10);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].asset_path, note.string());
  EXPECT_EQ(queued[0].priority, "Immediate");
  EXPECT_EQ(queued[0].work_type, "whisper");

  EXPECT_EQ(drained_events(),
            (std::vector<std::string>{"voice-memo-recorded " + json{{"file_path", note.string()}}.dump(),
                                      "registry-updated {}", "timeline-updated {}"}));

  // A second upload in the same second gets files of its own.
  auto again = send("POST", "/transcriptions/record?ext=wav&ephemeral=true", "RIFF-other", "audio/wav").value();
  ASSERT_EQ(again["ok"], true) << again.dump();
  EXPECT_NE(again["file_path"], reply["file_path"]);
  EXPECT_EQ(drained_events(), (std::vector<std::string>{"voice-memo-recorded " +
                                                        json{{"file_path", again["file_path"]}}.dump()}));
  EXPECT_EQ(files_in(media()).size(), 2u);
}

TEST_F(TranscriptionRoutesTest, an_upload_in_a_form_is_read_from_its_file_part_whose_name_is_never_used) {
  const std::string form =
      "--b0undary\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"../../../etc/evil.sh\"\r\n"
      "Content-Type: audio/wav\r\n\r\n"
      "RIFF-form\r\n"
      "--b0undary--\r\n";
  auto reply =
      send("POST", "/transcriptions/record?ext=wav", form, "multipart/form-data; boundary=b0undary").value();
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  const auto stored = files_in(media());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(read_file(stored[0]), "RIFF-form");
  EXPECT_EQ(stored[0].filename().string().find("evil"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "etc"));

  auto broken = send("POST", "/transcriptions/record?ext=wav", "--b0undary\r\nno end",
                     "multipart/form-data; boundary=b0undary");
  EXPECT_EQ(broken.status, 400);
}

TEST_F(TranscriptionRoutesTest, upload_refusals_touch_nothing) {
  struct Case {
    std::string target;
    std::string body;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {"/transcriptions/record?ext=wav", "", 200, R"({"error":"Empty audio body","ok":false})"},
      {"/transcriptions/record?ext=../x", "sound", 200, R"({"error":"Invalid audio extension: ../x","ok":false})"},
      {"/transcriptions/record?ext=a%2Fb", "sound", 200, R"({"error":"Invalid audio extension: a/b","ok":false})"},
      {"/transcriptions/record?ext=c:d", "sound", 200, R"({"error":"Invalid audio extension: c:d","ok":false})"},
      {"/transcriptions/record?ephemeral=1", "sound", 400,
       "Failed to deserialize query string: provided string was not `true` or `false`"},
      // Checked with the query, so the recording is never stored without its note.
      {"/transcriptions/record?language=%ff%fe", "sound", 400,
       "Failed to deserialize query string: invalid UTF-8 in field `language`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto reply = send("POST", c.target, c.body, "application/octet-stream");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.reply);
  }
  EXPECT_FALSE(fs::exists(media()));
  EXPECT_TRUE(drained_events().empty());

  // Over the route's limit: refused from the declared length, before any byte is read.
  testing::Conn c(server_->port(), 20s);
  c.send("POST /transcriptions/record?ext=wav HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
         "\r\nConnection: close\r\nContent-Length: " + std::to_string(kRecordingBodyLimit + 1) + "\r\n\r\nabc");
  EXPECT_EQ(testing::status_of(c.read_all()), 413);
  EXPECT_FALSE(fs::exists(media()));
}

TEST_F(TranscriptionRoutesTest, an_answers_card_that_cannot_be_linked_does_not_fail_the_upload) {
  auto reply = send("POST", "/transcriptions/record?answers=%2Ftmp%2Fnot-a-card.md", "sound", "audio/mp4").value();
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["answers_linked"], "not a question card: /tmp/not-a-card.md");
  EXPECT_EQ(fs::path(reply["file_path"].get<std::string>()).extension(), ".md");
}

// ---------------------------------------------------------------- import

TEST_F(TranscriptionRoutesTest, import_copies_the_file_files_its_note_and_queues_it_once) {
  auto scheduler = workers::new_gpu_scheduler();
  state_->gpu_scheduler.set(scheduler);
  const fs::path source = make_clip(dir_ / "outside/Talk.MP3");
  const std::string clip_bytes = read_file(source);

  auto reply = send("POST", "/transcriptions/import-file", json{{"path", source.string()}}.dump());
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto value = reply.value();
  EXPECT_EQ(value["status"], "pending");
  const fs::path note = value["file_path"].get<std::string>();
  ASSERT_TRUE(fs::exists(note));
  EXPECT_TRUE(note.string().starts_with((vault() / "Registry").string())) << note;
  auto fm = frontmatter_of(note);
  EXPECT_EQ(fm.voice_source, asset::VoiceSource::cli_imported);
  EXPECT_EQ(fm.original_filename, "Talk.MP3");
  ASSERT_TRUE(fm.source_file && fm.source_file_xxhash);
  const fs::path copy = *fm.source_file;
  EXPECT_EQ(copy.parent_path(), media());
  EXPECT_TRUE(copy.filename().string().starts_with("import-"));
  EXPECT_TRUE(copy.filename().string().ends_with("-" + fm.source_file_xxhash->substr(0, 8) + ".mp3")) << copy;
  EXPECT_EQ(read_file(copy), clip_bytes);
  EXPECT_EQ(read_file(source), clip_bytes);
  EXPECT_EQ(files_in(media()).size(), 1u);  // no work file left behind

  auto queued = scheduler->queue_snapshot(10);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].asset_path, note.string());
  EXPECT_EQ(queued[0].priority, "Immediate");
  EXPECT_EQ(drained_events(),
            (std::vector<std::string>{"voice-memo-recorded " + json{{"file_path", note.string()}}.dump(),
                                      "registry-updated {}", "timeline-updated {}"}));

  // The same recording again, from another folder: already in the library.
  const fs::path twin = dir_.write("other/copy.mp3", clip_bytes);
  auto again = send("POST", "/transcriptions/import-file", json{{"path", twin.string()}}.dump()).value();
  EXPECT_EQ(again["status"], "already_exists");
  EXPECT_EQ(again["file_path"], note.string());
  // The library's own copy is never copied again.
  auto inside = send("POST", "/transcriptions/import-file", json{{"path", copy.string()}}.dump()).value();
  EXPECT_EQ(inside["status"], "already_exists");
  EXPECT_EQ(scheduler->queue_snapshot(10).size(), 1u);
  EXPECT_TRUE(drained_events().empty());
  EXPECT_EQ(files_in(media()).size(), 1u);
}

TEST_F(TranscriptionRoutesTest, import_reads_only_a_regular_file_whose_content_is_sound_or_video) {
  const fs::path secret = dir_.write("outside/shadow", "root:$6$salt$hash:19000:0:99999:7:::\n");
  const fs::path disguised = dir_.write("outside/secret.m4a", "API_TOKEN=abc123\n");
  const fs::path picture = dir_.mkdir("outside") / "still.jpg";
  ASSERT_EQ(integrations::run_ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=16x16", "-frames:v", "1", picture.string()}), 0);
  const fs::path fifo = dir_ / "outside/pipe.m4a";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(media());
  fs::create_symlink(secret, media() / "planted.m4a");
  struct Case {
    std::string name;
    std::string path;
    std::string error;  // the reply's error starts with it
  };
  const Case cases[] = {
      {"a text file", secret.string(), "Not an audio or video file: " + secret.string()},
      {"text with a recording's name", disguised.string(), "Not an audio or video file: " + disguised.string()},
      {"a still picture", picture.string(), "Not an audio or video file: " + picture.string()},
      {"through ..", (media() / "../../outside/shadow").string(), "Not an audio or video file: " + secret.string()},
      {"a link in Media", (media() / "planted.m4a").string(), "Not an audio or video file: " + secret.string()},
      {"cut at a NUL", secret.string() + std::string("\0.m4a", 5), "Invalid path: "},
      {"a FIFO", fifo.string(), "Not a regular file: " + fifo.string()},
      {"the process environment", "/proc/self/environ",
       "Refusing to import /proc/"},
      {"a kernel file by a link", (dir_ / "outside/env.m4a").string(), "Refusing to import /proc/"},
      {"a device", "/dev/zero", "Refusing to import /dev/zero"},
      {"sysfs", "/sys/kernel/uevent_seqnum", "Refusing to import /sys/kernel/uevent_seqnum"},
  };
  fs::create_symlink("/proc/self/environ", dir_ / "outside/env.m4a");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = send("POST", "/transcriptions/import-file", json{{"path", c.path}}.dump());
    EXPECT_EQ(reply.status, 400) << reply.body;
    auto value = reply.value();
    EXPECT_EQ(value["ok"], false);
    EXPECT_TRUE(value["error"].get<std::string>().starts_with(c.error)) << value.dump();
  }
  // Nothing was written: Media holds only the planted link, the registry no note.
  std::vector<fs::path> in_media;
  for (const auto& entry : fs::directory_iterator(media())) in_media.push_back(entry.path());
  EXPECT_EQ(in_media, std::vector<fs::path>{media() / "planted.m4a"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM registry_items"), 0);
  EXPECT_TRUE(drained_events().empty());
}

TEST_F(TranscriptionRoutesTest, import_failures_are_400_with_the_outer_message) {
  const fs::path folder = dir_.mkdir("outside/folder");
  const std::string missing = (dir_ / "nowhere/x.wav").string();
  auto gone = send("POST", "/transcriptions/import-file", json{{"path", missing}}.dump());
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(gone.value(), json({{"error", "Audio file not found: " + missing}, {"ok", false}}));
  auto dir = send("POST", "/transcriptions/import-file", json{{"path", folder.string()}}.dump());
  EXPECT_EQ(dir.status, 400);
  EXPECT_EQ(dir.value()["error"], "Not a regular file: " + fs::canonical(folder).string());
  EXPECT_EQ(send("POST", "/transcriptions/import-file", R"({"language":"de"})").status, 422);
  EXPECT_TRUE(drained_events().empty());
}

}  // namespace
}  // namespace lumvale::daemon
