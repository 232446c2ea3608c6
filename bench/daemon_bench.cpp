// The daemon as the app meets it, on a generated vault of LV_BENCH_NOTES notes
// (default 20,000): time from start to the port file (index already built, and cold),
// /status latency idle and with 40 open /progress streams during a full rebuild, the
// time from a request that raises an event to that event on a stream, CPU used while
// idle, and resident memory once idle: after a start that built the index, after a
// start that only caught it up, and after a rebuild asked for over HTTP.
// LV_BENCH_ONLY=memory measures only the resident memory of the two starts.
// Targets: /status p99 <= 5 ms idle and <= 50 ms under that load; port file <= 300 ms
// at 100,000 notes; event latency <= 20 ms; no CPU between timers; idle resident
// memory <= 100 MB at 100,000 notes.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/daemon_run.h"
#include "bench/vault_generator.h"
#include "tests/e2e/e2e_harness.h"

namespace {

using namespace lumvale;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using bench::ms_since;
using bench::percentiles;

// /status round trips, one after another, until `stop` or `count` of them.
std::vector<double> status_latencies(std::uint16_t port, std::size_t count, const std::atomic<bool>* stop = nullptr) {
  std::vector<double> samples;
  while (samples.size() < count && !(stop && stop->load())) {
    const auto start = Clock::now();
    auto reply = e2e::http(port, "GET", "/status");
    if (reply.status != 200) break;
    samples.push_back(ms_since(start));
  }
  return samples;
}

// CPU time (user + system) of a process in milliseconds, from /proc.
double cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  long long utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stoll(f);
    if (i == 15) {
      stime = std::stoll(f);
      break;
    }
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

using bench::time_to_port_file;

// Resident memory with its parts: anonymous (the heap), file-backed, and the peak.
std::string rss(pid_t pid) {
  const auto mb = [pid](const char* field) { return static_cast<double>(bench::proc_status_kib(pid, field)) / 1024.0; };
  return fmt::format(" {:.1f} MB (anonymous {:.1f} MB, file {:.1f} MB; peak {:.1f} MB)", mb("VmRSS"), mb("RssAnon"),
                     mb("RssFile"), mb("VmHWM"));
}

// The daemon counts as idle some seconds after its start-up ended: the workers have
// started and had their first look by then.
constexpr auto kSettle = 3s;

}  // namespace

int main() {
  e2e::Sandbox sandbox;
  sandbox.env["LV_LOG"] = "warn";
  const std::size_t n = bench::note_count();
  bench::generate_vault(sandbox.registry(), n);
  std::printf("vault of %zu notes\n", n);

  const char* only = std::getenv("LV_BENCH_ONLY");
  const bool memory_only = only && std::string_view(only) == "memory";

  std::unique_ptr<e2e::Daemon> daemon;
  const double cold = time_to_port_file(sandbox, daemon);
  const auto build_start = Clock::now();
  if (!daemon->wait_for_err("Watching for changes", 600s)) return 1;
  std::printf("start to port file, index not built yet: %.1f ms (built %.0f ms later)\n", cold,
              ms_since(build_start));
  std::this_thread::sleep_for(kSettle);
  std::printf("idle after a start that built the index: resident memory%s\n", rss(daemon->pid()).c_str());
  daemon->signal(SIGTERM);
  daemon->wait();

  const double warm = time_to_port_file(sandbox, daemon);
  const auto ready_start = Clock::now();
  if (!daemon->wait_for_err("Watching for changes", 600s)) return 1;
  std::printf("start to port file, index built: %.1f ms (caught up %.0f ms later)\n", warm, ms_since(ready_start));
  std::this_thread::sleep_for(kSettle);
  std::printf("idle after a start that caught the index up: resident memory%s\n", rss(daemon->pid()).c_str());
  if (memory_only) {
    daemon->signal(SIGTERM);
    daemon->wait();
    return 0;
  }
  const std::uint16_t port = *daemon->wait_for_port();

  status_latencies(port, 50);  // warm up
  auto idle = percentiles(status_latencies(port, 2000));
  std::printf("/status idle: p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu requests)\n", idle.p50, idle.p99, idle.max,
              idle.n);

  // 40 streams open, then a full rebuild; /status is timed until the rebuild ends.
  std::atomic<bool> done{false};
  std::atomic<int> open{0};
  std::vector<std::thread> streams;
  for (int i = 0; i < 40; ++i)
    streams.emplace_back([&] {
      e2e::read_stream(port, "/progress", "index-rebuild-complete", 600s, [&] { ++open; });
      done = true;
    });
  while (open.load() < 40) std::this_thread::sleep_for(5ms);
  const auto rebuild_start = Clock::now();
  std::thread rebuild([&] { e2e::http(port, "POST", "/index/rebuild"); });
  auto loaded = percentiles(status_latencies(port, 1'000'000, &done));
  for (auto& t : streams) t.join();
  rebuild.join();
  std::printf("/status with 40 streams during a rebuild (%.0f ms): p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu)\n",
              ms_since(rebuild_start), loaded.p50, loaded.p99, loaded.max, loaded.n);

  // From a request that raises an event to that event on an open stream.
  std::vector<double> latencies;
  for (int i = 0; i < 50; ++i) {
    Clock::time_point sent;
    e2e::read_stream(port, "/progress", "entity-generation-started", 10s, [&] {
      std::thread([&, port] {
        std::this_thread::sleep_for(20ms);  // let the stream subscribe
        sent = Clock::now();
        e2e::http(port, "POST", "/generate-entities");
      }).detach();
    });
    latencies.push_back(ms_since(sent));
  }
  auto events = percentiles(latencies);
  std::printf("request to event on the stream: p50 %.2f ms, p99 %.2f ms\n", events.p50, events.p99);

  std::this_thread::sleep_for(2s);
  const double before = cpu_ms(daemon->pid());
  std::this_thread::sleep_for(10s);
  // Without a folder watcher the minute loop catches the index up every minute; a pass
  // that falls in the window is counted here.
  std::printf("idle for 10 s after a rebuild: %.0f ms of CPU (a minute-loop pass included when one fell in); "
              "resident memory%s\n",
              cpu_ms(daemon->pid()) - before, rss(daemon->pid()).c_str());
  daemon->signal(SIGTERM);
  daemon->wait();
  return 0;
}
