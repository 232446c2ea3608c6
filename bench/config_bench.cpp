// Costs of the configuration on its hot paths: a cached load (about 220 call sites
// load the record), and reading and writing a whole config.json; and the work of one
// /status reply, which reads the configuration on every request.
// Targets: cached load (the shared snapshot) <= 5 us; read and write of a full file <= 100 us each.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "core-lib/daemon/core_routes.h"
#include "core-lib/daemon/daemon_state.h"
#include "core-lib/daemon/event_bus.h"
#include "core-lib/services/config_service.h"
#include "core/json/document.h"
#include "core/models/config/app_config.h"

namespace {

namespace fs = std::filesystem;
using namespace lumvale;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A private vault and settings home for the run.
struct Sandbox {
  fs::path root;
  Sandbox() {
    std::string tmpl = (fs::temp_directory_path() / "lv-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    fs::create_directories(root / "vault/.scribbet");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("LV_CONFIG_DIR", (root / "vault/.scribbet").c_str(), 1);
    ::setenv("LV_LOG", "warn", 1);
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Sandbox& sandbox() {
  static Sandbox s;
  return s;
}

// The full test configuration: every field, identities, sources, accounts with
// tokens, every breadcrumb kind.
std::string full_config_text() {
  return read_file(fs::path(LV_SOURCE_DIR) / "core/models/config/testdata/full_input.json");
}

config::AppConfig full_config_for_settling() {
  auto cfg = config::parse_app_config(full_config_text());
  if (!cfg) std::abort();
  return *cfg;
}

// The credential store trusts its in-memory copy only for a file older than its racy
// window (2 s); a daemon writes it rarely, so measure that steady state.
void settle_credential_store() {
  static bool settled = false;
  if (settled) return;
  auto bytes = config::write_app_config_json(full_config_for_settling());
  (void)bytes;
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  settled = true;
}

config::AppConfig full_config() {
  settle_credential_store();
  return full_config_for_settling();
}

void BM_load_app_config_cached(benchmark::State& state) {
  sandbox();
  services::clear_config_cache();
  if (!services::save_app_config(full_config())) std::abort();
  for (auto _ : state) {
    auto cfg = services::load_app_config();
    benchmark::DoNotOptimize(cfg);
  }
}
BENCHMARK(BM_load_app_config_cached);

// The same cached load handing out the shared record instead of a copy: what the
// read-only callers on the request path pay.
void BM_load_app_config_snapshot(benchmark::State& state) {
  sandbox();
  services::clear_config_cache();
  if (!services::save_app_config(full_config())) std::abort();
  for (auto _ : state) {
    auto cfg = services::load_app_config_snapshot();
    benchmark::DoNotOptimize(cfg);
  }
}
BENCHMARK(BM_load_app_config_snapshot);

// Baseline for the cached load: the stat of config.json alone, which any cache
// keyed on the file must pay.
void BM_stat_config_file(benchmark::State& state) {
  sandbox();
  const fs::path p = sandbox().root / "vault/.scribbet/config.json";
  std::ofstream(p) << "{}";
  for (auto _ : state) {
    std::error_code ec;
    benchmark::DoNotOptimize(fs::last_write_time(p, ec));
  }
}
BENCHMARK(BM_stat_config_file);

void BM_parse_full_config_json(benchmark::State& state) {
  sandbox();
  // Written once so the credentials stand as references in the store, as on disk.
  auto bytes = config::write_app_config_json(full_config());
  if (!bytes) std::abort();
  state.SetBytesProcessed(0);
  for (auto _ : state) {
    auto cfg = config::parse_app_config(*bytes);
    benchmark::DoNotOptimize(cfg);
  }
  state.counters["bytes"] = static_cast<double>(bytes->size());
}
BENCHMARK(BM_parse_full_config_json);

// Baseline: the JSON document alone, without the record.
void BM_parse_full_config_document_only(benchmark::State& state) {
  const std::string text = full_config_text();
  for (auto _ : state) {
    auto doc = json::Document::parse(text);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_parse_full_config_document_only);

// Baseline: a general-purpose JSON library's parse of the same text (no duplicate-key
// detection, no positions, no record).
void BM_parse_full_config_nlohmann_baseline(benchmark::State& state) {
  const std::string text = full_config_text();
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_parse_full_config_nlohmann_baseline);

void BM_write_full_config_json(benchmark::State& state) {
  sandbox();
  const auto cfg = full_config();
  for (auto _ : state) {
    auto bytes = config::write_app_config_json(cfg);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_write_full_config_json);

void BM_save_app_config_full(benchmark::State& state) {
  sandbox();
  const auto cfg = full_config();
  for (auto _ : state) {
    auto r = services::save_app_config(cfg);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_save_app_config_full)->Unit(benchmark::kMicrosecond);

// What the /status handler does per request, without the HTTP round trip: gather the
// record from the shared state, the process and the configuration, and write its JSON.
void BM_status_reply(benchmark::State& state) {
  sandbox();
  services::clear_config_cache();
  if (!services::save_app_config(full_config())) std::abort();
  auto bus = daemon::EventBus::create();
  const auto daemon_state = std::make_shared<daemon::DaemonState>(bus, daemon::bus_emitter(bus), "token");
  for (auto _ : state) {
    auto body = daemon::daemon_status_json(daemon::collect_daemon_status(*daemon_state));
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_status_reply);

}  // namespace

BENCHMARK_MAIN();
