// What the daemon adds to the transcription of one recording, with the speech engine
// stand-in answering at once: for LV_BENCH_CLIPS clips of 10 s (default 10), each
// dropped into the vault's media folder after the engine is warm, the time from the
// note being filed (`media-detected` on /progress) to the note announced done, less
// the engine's own time as its statistics line gives it.
// Target: <= 300 ms per recording.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "tests/e2e/e2e_harness.h"

namespace {

using namespace lumvale;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::size_t clip_count() {
  const char* env = std::getenv("LV_BENCH_CLIPS");
  return env && *env ? std::strtoull(env, nullptr, 10) : 10;
}

// Arrival times of the events of one /progress stream, by source file name.
class EventClock {
 public:
  explicit EventClock(std::uint16_t port) : port_(port), thread_([this] { run(); }) {}
  ~EventClock() {
    stop_ = true;
    thread_.join();
  }

  // Waits until `name`'s note was filed and announced done; the two times.
  std::optional<std::pair<Clock::time_point, Clock::time_point>> wait(const std::string& name,
                                                                      std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const bool ok = changed_.wait_for(lock, limit, [&] { return seen_.count(name) && done_.count(name); });
    if (!ok) return std::nullopt;
    return std::pair{seen_[name], done_[name]};
  }

 private:
  void run() {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(600, 0);
    std::string pending;
    client.Get("/progress", [&](const char* data, std::size_t size) {
      pending.append(data, size);
      for (auto cut = pending.find('\n'); cut != std::string::npos; cut = pending.find('\n')) {
        const std::string line = pending.substr(0, cut);
        pending.erase(0, cut + 1);
        if (line.rfind("data: ", 0) == 0) take(line.substr(6));
      }
      return !stop_.load();
    });
  }

  void take(const std::string& data) {
    const auto now = Clock::now();
    auto event = nlohmann::json::parse(data, nullptr, false);
    if (!event.is_object()) return;
    const std::string name = event.value("event", "");
    const auto& payload = event["payload"];
    std::lock_guard lock(mutex_);
    if (name == "media-detected") {
      notes_[payload.value("asset_path", "")] = fs::path(payload.value("filename", "")).filename().string();
      seen_[notes_[payload.value("asset_path", "")]] = now;
    } else if (name == "asset-status-updated" && payload.value("audio_status", nlohmann::json()) == "done") {
      auto it = notes_.find(payload.value("file_path", ""));
      if (it != notes_.end()) done_.emplace(it->second, now);
    }
    changed_.notify_all();
  }

  std::uint16_t port_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::string> notes_;  // note path -> source file name
  std::map<std::string, Clock::time_point> seen_, done_;
  std::thread thread_;
};

// A 10 s, 16 kHz mono tone, made once and copied for every clip.
fs::path make_clip(const fs::path& folder) {
  const fs::path clip = folder / "tone.wav";
  const std::vector<std::string> args{"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
                                      "-i",        "sine=frequency=440:duration=10", "-ar", "16000", "-ac", "1",
                                      clip.string()};
  auto ffmpeg = platform::find_on_path("ffmpeg");
  if (!ffmpeg || !platform::run_process(*ffmpeg, args)) std::fprintf(stderr, "ffmpeg failed\n");
  return clip;
}

// The engine's own seconds of each statistics line, in order.
std::vector<double> engine_secs(const fs::path& stats) {
  std::vector<double> out;
  std::istringstream in(e2e::read_file(stats));
  std::string line;
  while (std::getline(in, line)) {
    auto row = nlohmann::json::parse(line, nullptr, false);
    if (row.is_object()) out.push_back(row.value("transcribe_secs", 0.0));
  }
  return out;
}

}  // namespace

int main() {
  e2e::Sandbox sandbox;
  sandbox.enable_transcription();
  sandbox.install_engine();
  e2e::Daemon daemon(sandbox, {"daemon", "--port", "0"},
                     {{"MURMEL_STANDIN_TEXT", "a ten second tone read back as a few words of text"},
                      {"LV_LOG", "warn"}});
  auto port = daemon.wait_for_port();
  if (!port || !daemon.wait_for_err("gpu_scheduler — started")) {
    std::fprintf(stderr, "the daemon did not start:\n%s\n", daemon.err_so_far().c_str());
    return 1;
  }
  EventClock events(*port);
  std::this_thread::sleep_for(300ms);
  const fs::path clip = make_clip(sandbox.root());
  const fs::path media = sandbox.vault() / "Media";
  fs::create_directories(media);

  std::vector<double> overhead_ms, whole_ms;
  const std::size_t clips = clip_count();
  for (std::size_t i = 0; i <= clips; ++i) {  // clip 0 warms the engine up
    const std::string name = "clip-" + std::to_string(i) + ".wav";
    fs::copy_file(clip, media / ("." + name));
    fs::rename(media / ("." + name), media / name);
    e2e::http(*port, "POST", "/photos/rescan");
    auto times = events.wait(name, 60s);
    if (!times) {
      std::fprintf(stderr, "%s was not transcribed in time:\n%s\n", name.c_str(), daemon.err_so_far().c_str());
      return 1;
    }
    if (i == 0) continue;
    const double whole = std::chrono::duration<double, std::milli>(times->second - times->first).count();
    whole_ms.push_back(whole);
    const auto engine = engine_secs(sandbox.logs_folder() / "transcription-stats.jsonl");
    overhead_ms.push_back(whole - (engine.size() > i ? engine[i] * 1000.0 : 0.0));
  }
  std::sort(overhead_ms.begin(), overhead_ms.end());
  std::sort(whole_ms.begin(), whole_ms.end());
  auto at = [](const std::vector<double>& v, double q) { return v[std::min(v.size() - 1, std::size_t(v.size() * q))]; };
  std::printf("recordings: %zu of 10 s, engine warm and instant\n", overhead_ms.size());
  std::printf("filed -> done, whole:            p50 %7.1f ms  max %7.1f ms\n", at(whole_ms, 0.5), whole_ms.back());
  std::printf("filed -> done, less the engine:  p50 %7.1f ms  max %7.1f ms  (target <= 300 ms)\n",
              at(overhead_ms, 0.5), overhead_ms.back());
  return 0;
}
