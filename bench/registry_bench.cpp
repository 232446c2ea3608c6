// Costs of the registry index on a generated vault of LV_BENCH_NOTES notes (default
// 20,000): the full rebuild beside the time to merely read every note once (the
// floor any rebuild pays), the catch-up with nothing changed and per changed note,
// the work-queue queries and lookups the workers and routes run, and a full-text
// search for one word (first page).
// Targets at 100,000 notes on 15 cores: rebuild <= 10 s and <= 5x the read; catch-up
// unchanged <= 1 s; per changed note <= 2 ms; queue queries and lookups <= 5 ms;
// search <= 20 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "bench/vault_generator.h"
#include "core-lib/services/config_service.h"
#include "core-lib/services/registry_aggregates.h"
#include "core-lib/services/registry_catch_up.h"
#include "core-lib/services/registry_index.h"
#include "core-lib/services/registry_lookups.h"
#include "core-lib/services/registry_queues.h"
#include "core-lib/services/registry_rebuild.h"
#include "core-lib/services/vault_discovery.h"

namespace {

namespace fs = std::filesystem;
using namespace lumvale;
using namespace lumvale::services;
using Clock = std::chrono::steady_clock;

std::size_t note_count() {
  const char* env = std::getenv("LV_BENCH_NOTES");
  if (env && *env) return std::strtoull(env, nullptr, 10);
  return 20000;
}

// A private vault, settings home and index for the run, rebuilt once before the timings.
struct Sandbox {
  fs::path root;
  fs::path registry;
  std::vector<fs::path> notes;
  std::shared_ptr<RegistryIndex> index;

  Sandbox() {
    std::string tmpl = (fs::temp_directory_path() / "lv-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    fs::create_directories(root / "vault/.scribbet");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("LV_CONFIG_DIR", (root / "vault/.scribbet").c_str(), 1);
    ::setenv("LV_LOG", "warn", 0);  // LV_LOG=info shows the rebuild's phases
    registry = root / "vault/Registry";
    const auto started = Clock::now();
    notes = bench::generate_vault(registry, note_count());
    std::fprintf(stderr, "generated %zu notes in %.2f s\n", notes.size(),
                 std::chrono::duration<double>(Clock::now() - started).count());
    auto opened = open_registry_index(root / "state/registry_index.sqlite", registry);
    if (!opened) {
      std::fprintf(stderr, "open failed: %s\n", opened.error().display().c_str());
      std::abort();
    }
    index = *opened;
  }
  ~Sandbox() {
    index.reset();
    if (std::getenv("LV_BENCH_KEEP")) {  // keep the vault and index for a look afterwards
      std::fprintf(stderr, "kept %s\n", root.c_str());
      return;
    }
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Sandbox& sandbox() {
  static Sandbox s;
  return s;
}

template <class T>
void check(const Result<T>& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.error().display().c_str());
    std::abort();
  }
}

// The floor of a rebuild: list the folders and read every note once, on the same pool.
double read_every_note_seconds(const fs::path& registry) {
  const auto started = Clock::now();
  auto lists = collect_rebuild_note_lists(registry);
  std::vector<fs::path> all = lists.photo_and_media_notes;
  all.insert(all.end(), lists.voice_notes.begin(), lists.voice_notes.end());
  std::atomic<std::size_t> bytes{0};
  tbb::parallel_for(std::size_t{0}, all.size(), [&](std::size_t i) {
    std::ifstream in(all[i], std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes += text.size();
  });
  benchmark::DoNotOptimize(bytes.load());
  return std::chrono::duration<double>(Clock::now() - started).count();
}

void rebuild_beside_read() {
  auto& s = sandbox();
  double read = 1e9, rebuild = 1e9;
  for (int round = 0; round < 3; ++round) {
    read = std::min(read, read_every_note_seconds(s.registry));
    const auto started = Clock::now();
    check(run_full_rebuild(*s.index, {}), "rebuild");
    rebuild = std::min(rebuild, std::chrono::duration<double>(Clock::now() - started).count());
  }
  std::printf("full rebuild of %zu notes: %.3f s; reading every note once: %.3f s; ratio %.2f (best of 3)\n",
              s.notes.size(), rebuild, read, rebuild / read);
}

void BM_catch_up_unchanged(benchmark::State& state) {
  auto& s = sandbox();
  for (auto _ : state) check(run_incremental_update(*s.index, {}), "catch-up");
}
BENCHMARK(BM_catch_up_unchanged)->Unit(benchmark::kMillisecond);

// Each iteration edits N notes (the argument), then times the catch-up that re-indexes
// them. per_note is the whole catch-up over N; marginal_per_note leaves out the scan
// that an unchanged catch-up pays anyway (its best of three, measured first). The
// WAL checkpoint that ends every catch-up (an fsync) is in both.
void BM_catch_up_per_changed_note(benchmark::State& state) {
  auto& s = sandbox();
  const auto kChanged = static_cast<std::size_t>(state.range(0));
  double quiet = 1e9;
  for (int round = 0; round < 3; ++round) {
    const auto started = Clock::now();
    check(run_incremental_update(*s.index, {}), "catch-up");
    quiet = std::min(quiet, std::chrono::duration<double>(Clock::now() - started).count());
  }
  unsigned revision = 0;
  double busy = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++revision;
    for (std::size_t k = 0; k < kChanged; ++k) {
      const std::size_t i = (k * 7919 + revision * 104729) % s.notes.size();
      std::ofstream(s.notes[i], std::ios::binary) << bench::note_text(i, revision);
      fs::last_write_time(s.notes[i], fs::file_time_type::clock::now() + std::chrono::seconds(revision));
    }
    state.ResumeTiming();
    const auto started = Clock::now();
    auto done = run_incremental_update(*s.index, {});
    busy += std::chrono::duration<double>(Clock::now() - started).count();
    check(done, "catch-up");
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["per_note_ms"] = busy / n / kChanged * 1e3;
  state.counters["marginal_per_note_ms"] = std::max(0.0, busy / n - quiet) / kChanged * 1e3;
}
BENCHMARK(BM_catch_up_per_changed_note)->Unit(benchmark::kMillisecond)->Iterations(5)->Arg(100)->Arg(1000);

#define LV_QUERY_BENCH(name, call)                          \
  void BM_##name(benchmark::State& state) {                 \
    auto& s = sandbox();                                    \
    for (auto _ : state) {                                  \
      auto r = call;                                        \
      check(r, #name);                                      \
      benchmark::DoNotOptimize(r);                          \
    }                                                       \
  }                                                         \
  BENCHMARK(BM_##name)->Unit(benchmark::kMicrosecond)

LV_QUERY_BENCH(pending_audio_items, pending_audio_items(*s.index, AudioQueueScope::all));
LV_QUERY_BENCH(pending_visual_items, pending_visual_items(*s.index));
LV_QUERY_BENCH(pending_triage_items, pending_triage_items(*s.index));
LV_QUERY_BENCH(registry_queue_positions, registry_queue_positions(*s.index));
LV_QUERY_BENCH(failed_audio_items, failed_audio_items(*s.index));
LV_QUERY_BENCH(find_registry_item_by_hash, find_registry_item_by_hash(*s.index, "9e3779b97f4a7c15"));
LV_QUERY_BENCH(registry_file_for_photo_uuid, registry_file_for_photo_uuid(*s.index, "00000001-0000-4000-8000-00000000001F"));
LV_QUERY_BENCH(registry_captured_at, registry_captured_at(*s.index, s.notes[s.notes.size() / 2].string()));
LV_QUERY_BENCH(query_registry_items_first_page,
               query_registry_items(*s.index, RegistryItemQuery{.page = 0, .page_size = 50}));
LV_QUERY_BENCH(query_registry_items_day,
               query_registry_items(*s.index, RegistryItemQuery{.page = 0, .page_size = 50, .first_day = "2021-06-01",
                                                                .last_day = "2021-06-01"}));
LV_QUERY_BENCH(coordinates_pending_geocode, coordinates_pending_geocode(*s.index, 200, {}));
LV_QUERY_BENCH(photos_pending_enrichment, photos_pending_enrichment(*s.index, 500));
LV_QUERY_BENCH(people_counts_day, people_counts_between(*s.index, 1609459200, 1609545600));
LV_QUERY_BENCH(place_counts_day, place_counts_between(*s.index, 1609459200, 1609545600));

// The first page of a one-word search, ranked, with the item rows it shows. The
// argument is the word's rank in the generator's vocabulary: 1 is in about a quarter
// of the transcripts, 200 in about one note in twenty-five.
void BM_full_text_search_first_page(benchmark::State& state) {
  auto& s = sandbox();
  const std::string word = bench::word_of_rank(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto c = s.index->lock();
    auto q = c->prepare(
        "SELECT i.file_path, i.item_type, i.captured_at FROM registry_fts f JOIN registry_items i ON i.rowid = f.rowid "
        "WHERE registry_fts MATCH ?1 ORDER BY f.rank LIMIT 50");
    check(q, "search");
    check(q->bind_text(1, word), "search");
    int rows = 0;
    while (true) {
      auto step = q->step();
      check(step, "search");
      if (*step == utils::Statement::Step::done) break;
      ++rows;
    }
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_full_text_search_first_page)->Unit(benchmark::kMicrosecond)->Arg(1)->Arg(200);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  rebuild_beside_read();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
