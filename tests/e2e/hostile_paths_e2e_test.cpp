// Paths a hostile note or request names, against the built daemon: accept must not
// delete another note, import must not copy what is not a recording (secrets, the
// kernel's files, a path cut at a NUL), the transcription worker must not hand the
// speech engine a file outside the recording folders, the media watcher must not take
// a link leading out of them, and a refused upload must leave nothing behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core-lib/utils/paths.h"
#include "tests/e2e/e2e_harness.h"

namespace lumvale::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kTranscript = "the tide is out past the breakwater";

// A spoken clip, 16 kHz mono WAV; made under a hidden name and renamed into place, so
// that no watcher sees it half written.
void make_speech_wav(const fs::path& to) {
  fs::create_directories(to.parent_path());
  const fs::path raw = to.parent_path() / ("." + to.filename().string() + ".raw.wav");
  const fs::path tmp = to.parent_path() / ("." + to.filename().string() + ".tmp.wav");
  ASSERT_TRUE(run_program({"espeak-ng", "-w", raw.string(), "the tide is out"}));
  ASSERT_TRUE(run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", raw.string(), "-ar",
                           "16000", "-ac", "1", tmp.string()}));
  fs::rename(tmp, to);
  fs::remove(raw);
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The value of a front-matter line `key: value` ("" when absent), quotes removed.
std::string front(const std::string& note, const std::string& key) {
  std::istringstream in(note);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ": ", 0) != 0) continue;
    std::string v = line.substr(key.size() + 2);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
    return v;
  }
  return "";
}

// Every entry below `folder`, links included, as paths relative to it.
std::vector<std::string> entries_below(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(fs::relative(it->path(), folder).string());
  std::ranges::sort(out);
  return out;
}

class HostilePaths : public ::testing::Test {
 protected:
  void start() {
    sandbox_.enable_transcription();
    sandbox_.install_engine();
    record_ = sandbox_.root() / "murmel-record.jsonl";
    daemon_ = std::make_unique<Daemon>(
        sandbox_, std::vector<std::string>{"daemon", "--port", "0"},
        std::map<std::string, std::string>{{"MURMEL_STANDIN_RECORD", record_.string()},
                                           {"MURMEL_STANDIN_TEXT", kTranscript},
                                           {"LV_DAEMON_LOOP_MS", "300"}});
    auto port = daemon_->wait_for_port();
    ASSERT_TRUE(port) << daemon_->err_so_far();
    port_ = *port;
    ASSERT_TRUE(daemon_->wait_for_err("Media watcher: Entering main loop")) << daemon_->err_so_far();
  }

  HttpReply post(const std::string& path, const std::string& body,
                 const std::string& content_type = "application/json") {
    return http(port_, "POST", path, {{"Content-Type", content_type}}, body);
  }

  // The file names the speech engine was handed, in order.
  std::vector<std::string> engine_files() const {
    std::vector<std::string> names;
    std::istringstream in(read_file(record_));
    std::string line;
    while (std::getline(in, line)) {
      auto value = json::parse(line, nullptr, false);
      if (value.is_object() && value.contains("transcription"))
        names.push_back(value["transcription"]["file"].value("filename", ""));
    }
    return names;
  }

  fs::path media() const { return sandbox_.vault() / "Media"; }
  // The active identity's voice folder, where the daemon files its own memos.
  fs::path voice() const {
    return sandbox_.registry() / "ann" / "local" / utils::device_name() / "voice" / "2024" / "05" / "01";
  }

  Sandbox sandbox_;
  std::unique_ptr<Daemon> daemon_;
  std::uint16_t port_ = 0;
  fs::path record_;
};

TEST_F(HostilePaths, accept_deletes_no_note_and_import_copies_nothing_that_is_not_a_recording) {
  const fs::path sibling = voice() / "sibling.md";
  write(sibling,
        "---\nstatus: done\naudio_status: done\ncaptured_at: 2024-05-01T10:00:00Z\nmedia_type: audio\n"
        "transcription: \"words that must stay\"\n---\n# Memo\n");
  const std::string sibling_text = read_file(sibling);
  write(voice() / "accepting.md",
        "---\nstatus: done\naudio_status: done\ncaptured_at: 2024-05-01T10:00:00Z\nmedia_type: audio\n"
        "source_file: sibling.md\n---\n# Memo\n");
  const fs::path secret = sandbox_.root() / "outside" / "token.m4a";
  write(secret, "API_TOKEN=abc123\n");
  fs::create_directories(media());
  fs::create_symlink("/etc/passwd", media() / "planted.m4a");
  start();

  // Accept: the note names another note as its recording.
  HttpReply accepted =
      post("/transcriptions/accept", json{{"file_path", (voice() / "accepting.md").string()}}.dump());
  EXPECT_EQ(accepted.status, 200);
  auto reply = json::parse(accepted.body, nullptr, false);
  EXPECT_EQ(reply["ok"], false) << accepted.body;
  EXPECT_TRUE(reply.value("error", "").starts_with("Refusing to delete source audio ")) << accepted.body;
  EXPECT_EQ(read_file(sibling), sibling_text);
  EXPECT_EQ(front(read_file(voice() / "accepting.md"), "transcription_accepted"), "");

  // Import: nothing that is not a recording is copied, whatever way the path leads.
  const std::vector<std::string> media_before = entries_below(media());
  struct Case {
    std::string path;
    std::string error;  // the reply's error starts with it
  };
  const Case cases[] = {
      {"/etc/passwd", "Not an audio or video file: /etc/passwd"},
      {secret.string(), "Not an audio or video file: " + secret.string()},
      {(media() / "../../../../../../../../etc/passwd").string(), "Not an audio or video file: /etc/passwd"},
      {(media() / "planted.m4a").string(), "Not an audio or video file: /etc/passwd"},
      {std::string("/etc/passwd\0.m4a", 16), "Invalid path: "},
      {"/proc/self/environ", "Refusing to import /proc/"},
      {"/dev/urandom", "Refusing to import /dev/urandom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HttpReply imported = post("/transcriptions/import-file", json{{"path", c.path}}.dump());
    EXPECT_EQ(imported.status, 400) << imported.body;
    auto value = json::parse(imported.body, nullptr, false);
    EXPECT_TRUE(value.value("error", "").starts_with(c.error)) << imported.body;
  }
  EXPECT_EQ(entries_below(media()), media_before);

  // Upload: a query that could not stand in the note is refused before the sound is stored.
  HttpReply upload = post("/transcriptions/record?language=%ff%fe", "RIFF-sound", "audio/wav");
  EXPECT_EQ(upload.status, 400) << upload.body;
  EXPECT_NE(upload.body.find("invalid UTF-8 in field `language`"), std::string::npos) << upload.body;
  EXPECT_EQ(entries_below(media()), media_before);

  // A real recording is still taken in.
  const fs::path clip = sandbox_.root() / "outside" / "tide.wav";
  make_speech_wav(clip);
  HttpReply good = post("/transcriptions/import-file", json{{"path", clip.string()}}.dump());
  EXPECT_EQ(good.status, 200) << good.body;
  EXPECT_EQ(json::parse(good.body, nullptr, false)["status"], "pending") << good.body;
}

TEST_F(HostilePaths, the_worker_and_the_watcher_take_no_file_from_outside_the_recording_folders) {
  // A note that names a file anywhere as its recording, indexed at start.
  write(voice() / "hostile.md",
        "---\nstatus: pending\naudio_status: pending\nvisual_status: not_applicable\n"
        "captured_at: 2024-05-01T10:00:00Z\nmedia_type: audio\nvoice_source: media_folder\n"
        "source_file: /etc/passwd\n---\n# Voice Memo\n");
  // A link in Media to a real recording outside every recording folder.
  const fs::path outside_clip = sandbox_.root() / "outside" / "private.wav";
  make_speech_wav(outside_clip);
  fs::create_directories(media());
  fs::create_symlink(outside_clip, media() / "planted.wav");
  start();

  std::string status;
  ASSERT_TRUE(eventually(
      [&] {
        status = front(read_file(voice() / "hostile.md"), "audio_status");
        return status == "failed" || status == "done";
      },
      30s))
      << read_file(voice() / "hostile.md") << daemon_->err_so_far();
  EXPECT_EQ(status, "failed");
  EXPECT_TRUE(front(read_file(voice() / "hostile.md"), "transcription_error")
                  .starts_with("Refusing to transcribe /etc/passwd: it lies outside "))
      << read_file(voice() / "hostile.md");

  // A clip dropped after the link is filed and transcribed; by then the watcher has
  // looked at the link more than once.
  make_speech_wav(media() / "tide.wav");
  EXPECT_EQ(http(port_, "POST", "/photos/rescan").status, 200);
  ASSERT_TRUE(eventually(
      [&] {
        auto names = engine_files();
        return std::ranges::find(names, "tide.wav") != names.end();
      },
      40s))
      << daemon_->err_so_far();
  EXPECT_TRUE(daemon_->wait_for_err("passing over the link " + (media() / "planted.wav").string()));

  for (const auto& name : engine_files()) {
    SCOPED_TRACE(name);
    EXPECT_NE(name, "passwd");
    EXPECT_NE(name, "private.wav");
    EXPECT_NE(name, "planted.wav");
  }
  const auto rows =
      index_query(sandbox_, "SELECT file_path FROM registry_items WHERE source_file LIKE '%planted%'");
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(fs::exists(outside_clip));
}

}  // namespace
}  // namespace lumvale::e2e
