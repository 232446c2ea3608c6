// The road of one recording through the built daemon and the speech engine stand-in:
// a file in the media folder or an upload becomes a transcribed, indexed note; engine
// faults end in the note states a person can act on; an upload takes the engine from
// a long video; the engine dies with the daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_harness.h"

namespace lumvale::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kTranscript = "the harbour lantern glows at dusk over quiet water";

// A spoken clip of about two seconds, 16 kHz mono WAV, written beside `to` under a
// hidden name and renamed into place, so that no watcher sees it half written.
void make_speech_wav(const fs::path& to, const std::string& words = "hello from the harbour") {
  fs::create_directories(to.parent_path());
  // Hidden names: the media watcher passes over them.
  const fs::path raw = to.parent_path() / ("." + to.filename().string() + ".raw.wav");
  const fs::path tmp = to.parent_path() / ("." + to.filename().string() + ".tmp.wav");
  ASSERT_TRUE(run_program({"espeak-ng", "-w", raw.string(), words}));
  ASSERT_TRUE(run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", raw.string(), "-ar",
                           "16000", "-ac", "1", tmp.string()}));
  fs::rename(tmp, to);
  fs::remove(raw);
}

// A video of `secs` seconds with a sine sound track.
void make_video(const fs::path& to, int secs) {
  fs::create_directories(to.parent_path());
  const fs::path tmp = to.parent_path() / ("." + to.filename().string() + ".tmp.mp4");
  const std::string d = std::to_string(secs);
  ASSERT_TRUE(run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                           "testsrc=size=160x120:rate=5:duration=" + d, "-f", "lavfi", "-i",
                           "sine=frequency=440:duration=" + d, "-shortest", "-c:v", "libx264", "-c:a", "aac",
                           tmp.string()}));
  fs::rename(tmp, to);
}

// The front-matter line `key: value` of a note, value as written ("" when absent).
std::string front(const std::string& note, const std::string& key) {
  std::istringstream in(note);
  std::string line;
  int fences = 0;
  while (std::getline(in, line)) {
    if (line == "---") {
      if (++fences == 2) break;
      continue;
    }
    if (line.rfind(key + ":", 0) == 0) {
      std::string v = line.substr(key.size() + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
      return v;
    }
  }
  return "";
}

// The notes below the registry folder whose text mentions `needle`.
std::vector<fs::path> notes_mentioning(const Sandbox& sandbox, const std::string& needle) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(sandbox.registry(), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().extension() != ".md") continue;
    if (read_file(it->path()).find(needle) != std::string::npos) found.push_back(it->path());
  }
  return found;
}

std::vector<nlohmann::json> json_lines(const fs::path& file) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(read_file(file));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line, nullptr, false));
  return lines;
}

class TranscriptionRoad : public ::testing::Test {
 protected:
  // Starts the daemon with transcription on and the stand-in engine beside it.
  void start(std::map<std::string, std::string> engine_env = {}, const std::string& config_extra = "",
             bool cpu_only = true) {
    sandbox_.enable_transcription(config_extra, cpu_only);
    sandbox_.install_engine();
    record_ = sandbox_.root() / "murmel-record.jsonl";
    std::map<std::string, std::string> env{{"MURMEL_STANDIN_RECORD", record_.string()},
                                           {"MURMEL_STANDIN_TEXT", kTranscript},
                                           {"MURMEL_STANDIN_COUNTER", (sandbox_.root() / "murmel-counter").string()},
                                           {"LV_DAEMON_LOOP_MS", "300"}};
    for (auto& [k, v] : engine_env) env[k] = v;
    std::error_code ec;
    fs::remove(sandbox_.port_file(), ec);  // a killed daemon of an earlier case leaves its own
    daemon_ = std::make_unique<Daemon>(sandbox_, std::vector<std::string>{"daemon", "--port", "0"}, env);
    auto port = daemon_->wait_for_port();
    ASSERT_TRUE(port) << daemon_->err_so_far();
    port_ = *port;
    ASSERT_TRUE(daemon_->wait_for_err("Starting GPU scheduler")) << daemon_->err_so_far();
    ASSERT_TRUE(daemon_->wait_for_err("Media watcher: Entering main loop")) << daemon_->err_so_far();
  }

  // Drops a spoken clip into the media folder and asks for a rescan; the note filed for it.
  fs::path drop_clip(const std::string& name) {
    make_speech_wav(sandbox_.vault() / "Media" / name);
    EXPECT_EQ(http(port_, "POST", "/photos/rescan").status, 200);
    fs::path note;
    EXPECT_TRUE(eventually(
        [&] {
          auto found = notes_mentioning(sandbox_, name);
          if (found.empty()) return false;
          note = found.front();
          return true;
        },
        30s))
        << daemon_->err_so_far();
    return note;
  }

  // Waits until the note's audio status leaves pending and processing.
  std::string settled_audio_status(const fs::path& note, std::chrono::milliseconds limit = 30s) {
    std::string status;
    eventually(
        [&] {
          status = front(read_file(note), "audio_status");
          return !status.empty() && status != "pending" && status != "processing";
        },
        limit);
    return status;
  }

  fs::path stats_file() const { return sandbox_.logs_folder() / "transcription-stats.jsonl"; }

  Sandbox sandbox_;
  std::unique_ptr<Daemon> daemon_;
  std::uint16_t port_ = 0;
  fs::path record_;
};

TEST_F(TranscriptionRoad, a_clip_in_the_media_folder_becomes_a_transcribed_indexed_note) {
  start();
  std::string events;
  std::thread stream([&] {
    events = read_stream(port_, "/progress", "\"audio_status\":\"done\"", 40s);
  });
  std::this_thread::sleep_for(300ms);
  const fs::path note = drop_clip("harbour.wav");
  ASSERT_FALSE(note.empty());
  EXPECT_EQ(settled_audio_status(note), "done") << read_file(note) << daemon_->err_so_far();
  stream.join();

  const std::string text = read_file(note);
  EXPECT_EQ(front(text, "status"), "done") << text;
  EXPECT_NE(text.find(kTranscript), std::string::npos) << text;
  EXPECT_EQ(front(text, "lock"), "");

  EXPECT_NE(events.find("asset-status-updated"), std::string::npos) << events;
  EXPECT_NE(events.find("timeline-updated"), std::string::npos) << events;

  // The index has it, and so does its full-text table.
  ASSERT_TRUE(eventually(
      [&] { return !index_query(sandbox_, "SELECT file_path FROM registry_fts WHERE registry_fts MATCH 'lantern'").empty(); },
      10s));
  auto rows = index_query(sandbox_, "SELECT audio_status FROM registry_items WHERE file_path LIKE '%" +
                                        note.filename().string() + "'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], "done");

  EXPECT_EQ(json_lines(stats_file()).size(), 1u) << read_file(stats_file());

  // The app's transcription list shows it.
  const HttpReply list = http(port_, "GET", "/transcriptions");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find(note.filename().string()), std::string::npos) << list.body;

  // The engine was started and asked exactly as the protocol says.
  std::vector<std::string> argv;
  std::vector<std::string> fields;
  for (const auto& line : json_lines(record_)) {
    if (line.contains("argv")) argv = line["argv"].get<std::vector<std::string>>();
    if (line.contains("transcription"))
      for (const auto& f : line["transcription"]["fields"]) fields.push_back(f[0].get<std::string>());
  }
  ASSERT_FALSE(argv.empty()) << read_file(record_);
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()), (std::vector<std::string>{"serve", "--port", "0"}));
  EXPECT_EQ(fields,
            (std::vector<std::string>{"file", "stream", "language", "n_threads", "beam_size", "sampling_strategy"}));
}

TEST_F(TranscriptionRoad, a_refused_gpu_load_falls_back_to_the_processor_and_status_says_why) {
  start({{"MURMEL_STANDIN_MODE", "refuse_gpu"}}, "", /*cpu_only=*/false);
  const fs::path note = drop_clip("fallback.wav");
  ASSERT_EQ(settled_audio_status(note), "done") << read_file(note) << daemon_->err_so_far();
  nlohmann::json status;
  ASSERT_TRUE(eventually(
      [&] {
        status = nlohmann::json::parse(http(port_, "GET", "/status").body, nullptr, false);
        return status.contains("whisper_backend");
      },
      10s))
      << status.dump();
  EXPECT_EQ(status["whisper_backend"], "cpu-fallback");
  EXPECT_NE(status.value("whisper_backend_reason", "").find("GPU could not load the model"), std::string::npos);
}

// Engine faults, each in a daemon of its own: what the note ends as, and how many
// statistics lines the run leaves.
TEST_F(TranscriptionRoad, engine_faults_end_in_the_note_states_a_person_can_act_on) {
  struct Case {
    std::string mode;
    std::string fault_times;
    std::string audio_status;
    std::size_t stats_lines;
  };
  const Case cases[] = {
      {"error_event", "", "failed", 0},
      {"drop_before_segment", "1", "done", 1},  // retried once, then transcribed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    std::map<std::string, std::string> env{{"MURMEL_STANDIN_MODE", c.mode}};
    if (!c.fault_times.empty()) env["MURMEL_STANDIN_FAULT_TIMES"] = c.fault_times;
    start(env);
    const fs::path note = drop_clip(c.mode + ".wav");
    EXPECT_EQ(settled_audio_status(note), c.audio_status) << read_file(note) << daemon_->err_so_far();
    EXPECT_EQ(json_lines(stats_file()).size(), c.stats_lines);
    daemon_.reset();
    fs::remove(stats_file());
  }
}

TEST_F(TranscriptionRoad, an_empty_recording_is_not_applicable) {
  start();
  fs::create_directories(sandbox_.vault() / "Media");
  std::ofstream(sandbox_.root() / "empty.wav").close();
  // Left empty long ago: a fresh empty file may still be being written and is retried.
  fs::last_write_time(sandbox_.root() / "empty.wav", fs::file_time_type::clock::now() - std::chrono::hours(2));
  fs::rename(sandbox_.root() / "empty.wav", sandbox_.vault() / "Media" / "empty.wav");
  ASSERT_EQ(http(port_, "POST", "/photos/rescan").status, 200);
  fs::path note;
  ASSERT_TRUE(eventually(
      [&] {
        auto found = notes_mentioning(sandbox_, "empty.wav");
        if (!found.empty()) note = found.front();
        return !found.empty();
      },
      30s));
  EXPECT_EQ(settled_audio_status(note), "not_applicable") << read_file(note) << daemon_->err_so_far();
}

TEST_F(TranscriptionRoad, an_upload_takes_the_engine_from_a_long_video_which_finishes_later) {
  start({{"MURMEL_STANDIN_SPEED", "1"}});
  make_video(sandbox_.vault() / "Media" / "long.mp4", 20);
  ASSERT_EQ(http(port_, "POST", "/photos/rescan").status, 200);
  fs::path video;
  ASSERT_TRUE(eventually(
      [&] {
        auto found = notes_mentioning(sandbox_, "long.mp4");
        if (!found.empty()) video = found.front();
        return !found.empty() && front(read_file(video), "audio_status") == "processing";
      },
      30s))
      << daemon_->err_so_far();
  // Let the engine get into the video's sound.
  ASSERT_TRUE(eventually([&] { return read_file(record_).find("long") != std::string::npos; }, 20s));
  std::this_thread::sleep_for(1s);

  const fs::path clip = sandbox_.root() / "upload" / "answer.wav";
  make_speech_wav(clip, "a short answer");
  std::string events;
  Clock::time_point posted;
  std::string reply_body;
  events = read_stream(port_, "/progress", "\"preempted\"", 10s, [&] {
    posted = Clock::now();
    reply_body = http(port_, "POST", "/transcriptions/record?ext=wav", {{"Content-Type", "application/octet-stream"}},
                      read_file(clip))
                     .body;
  });
  const auto preempted_after = Clock::now() - posted;
  ASSERT_NE(events.find("\"preempted\""), std::string::npos) << events << daemon_->err_so_far();
  RecordProperty("preempted_after_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(preempted_after).count()));
  auto reply = nlohmann::json::parse(reply_body, nullptr, false);
  ASSERT_TRUE(reply.value("ok", false)) << reply_body;
  const fs::path upload_note = reply["file_path"].get<std::string>();

  EXPECT_EQ(settled_audio_status(upload_note, 30s), "done") << daemon_->err_so_far();
  EXPECT_NE(front(read_file(video), "audio_status"), "done") << "the upload is done first";
  EXPECT_EQ(settled_audio_status(video, 60s), "done") << read_file(video) << daemon_->err_so_far();
}

TEST_F(TranscriptionRoad, the_engine_dies_with_a_killed_daemon) {
  start({{"MURMEL_STANDIN_SPEED", "1"}});
  make_video(sandbox_.vault() / "Media" / "kill.mp4", 20);
  ASSERT_EQ(http(port_, "POST", "/photos/rescan").status, 200);
  pid_t engine = 0;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& line : json_lines(record_))
          if (line.contains("pid")) engine = line["pid"].get<pid_t>();
        return engine > 0;
      },
      30s))
      << daemon_->err_so_far();
  ASSERT_EQ(::kill(engine, 0), 0);
  daemon_->signal(SIGKILL);
  daemon_->wait(5s);
  EXPECT_TRUE(eventually([&] { return ::kill(engine, 0) != 0; }, 2s)) << "engine " << engine << " outlived the daemon";
}

}  // namespace
}  // namespace lumvale::e2e
