// What the benchmarks that drive the built daemon share: the vault size asked for, the
// start-to-port-file time, resident memory from /proc and latency percentiles.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/e2e_harness.h"

namespace lumvale::bench {

using Clock = std::chrono::steady_clock;

// LV_BENCH_NOTES, or 20,000 notes.
inline std::size_t note_count() {
  const char* env = std::getenv("LV_BENCH_NOTES");
  return env && *env ? std::strtoull(env, nullptr, 10) : 20000;
}

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Percentiles {
  double p50 = 0, p99 = 0, max = 0;
  std::size_t n = 0;
};

inline Percentiles percentiles(std::vector<double> samples) {
  Percentiles p;
  if (samples.empty()) return p;
  std::sort(samples.begin(), samples.end());
  p.n = samples.size();
  p.p50 = samples[samples.size() / 2];
  p.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  p.max = samples.back();
  return p;
}

// A field of /proc/<pid>/status such as "VmRSS" or "VmHWM", as the text after the colon
// ("?" when the process or the field is gone).
inline std::string proc_status_field(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = field + ":";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  return "?";
}

inline std::string rss(pid_t pid) { return proc_status_field(pid, "VmRSS"); }

// The same field in KiB (-1 when unreadable).
inline long long proc_status_kib(pid_t pid, const std::string& field) {
  const std::string text = proc_status_field(pid, field);
  return text == "?" ? -1 : std::atoll(text.c_str());
}

// Starts the daemon on `sandbox` with --port 0 and returns the milliseconds until its
// port file holds a port (the old port file removed first). Exits the benchmark when
// no port file shows up within a minute.
inline double time_to_port_file(e2e::Sandbox& sandbox, std::unique_ptr<e2e::Daemon>& daemon) {
  std::error_code ec;
  std::filesystem::remove(sandbox.port_file(), ec);
  const auto start = Clock::now();
  daemon = std::make_unique<e2e::Daemon>(sandbox, std::vector<std::string>{"daemon", "--port", "0"});
  if (!daemon->wait_for_port(std::chrono::seconds(60))) {
    std::fprintf(stderr, "the daemon wrote no port file:\n%s\n", daemon->err_so_far().c_str());
    std::exit(1);
  }
  return ms_since(start);
}

}  // namespace lumvale::bench
