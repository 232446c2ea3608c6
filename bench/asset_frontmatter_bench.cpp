// The front matter of asset notes is read on every pass over the vault (the registry
// index reads all of a 100,000-note vault) and written back by every worker.
// Measures reading and re-writing a typical note's block (25 fields, a 2 KB transcript
// as a literal block), in our own form (the quick scanner) and in another (libyaml),
// beside a general-purpose YAML library loading the same text.
// Targets: at least 40 MB/s of front matter, and at least 5 times the library's speed.
#include <benchmark/benchmark.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/models/asset/asset_frontmatter.h"

namespace {

using namespace lumvale;

std::string transcript_block() {
  const std::string sentence =
      "So the plan for Saturday is to start early, pick up the tiles from the shop on the corner, "
      "and then call Maria about the garden: she said the roses need cutting back before June.";
  std::string out = "transcription: |-\n";
  while (out.size() < 2048 + 18) {
    out += "  ";
    out += sentence;
    out += '\n';
  }
  return out;
}

// A recording's note after transcription, captioning and triage: 25 fields.
std::string typical_block() {
  return "status: done\n"
         "visual_status: not_applicable\n"
         "audio_status: done\n"
         "source_file: /Users/ana/Vault/Voice/2024-05-01 Saturday plans.m4a\n"
         "source_file_xxhash: 00f1e2d3c4b5a697\n"
         "media_type: audio\n"
         "transcribed_at: 2024-05-01T09:30:00Z\n"
         "duration_secs: 184.32\n" +
         transcript_block() +
         "transcription_language: en\n"
         "transcription_translated: false\n"
         "md_created_at: 2024-05-01T09:28:11+00:00\n"
         "captured_at: 2024-05-01 11:27:40\n"
         "review_status: unreviewed\n"
         "life_domains:\n  - home\n  - garden\n"
         "voice_source: app_recorded\n"
         "title: Saturday plans\n"
         "identity: default\n"
         "registry_source: local\n"
         "people:\n  - Maria\n"
         "utc_offset: 7200\n"
         "triage_status: done\n"
         "triage_is_task: true\n"
         "triage_urgency: soon\n"
         "triaged_at: 2024-05-01T09:31:02.250Z\n";
}

const std::string& block() {
  static const std::string b = [] {
    std::string text = typical_block();
    auto fm = asset::asset_frontmatter_from_yaml(text);
    auto again = fm ? asset::asset_frontmatter_to_yaml(*fm) : Result<std::string>(fail("unreadable"));
    if (!again || *again != text) {
      std::fprintf(stderr, "the typical block does not round-trip\n");
      std::abort();
    }
    return text;
  }();
  return b;
}

void BM_asset_frontmatter_read_and_write(benchmark::State& state) {
  const std::string& text = block();
  for (auto _ : state) {
    auto fm = asset::asset_frontmatter_from_yaml(text);
    auto out = asset::asset_frontmatter_to_yaml(*fm);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_asset_frontmatter_read_and_write);

void BM_asset_frontmatter_read(benchmark::State& state) {
  const std::string& text = block();
  for (auto _ : state) {
    auto fm = asset::asset_frontmatter_from_yaml(text);
    benchmark::DoNotOptimize(fm);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_asset_frontmatter_read);

void BM_asset_frontmatter_write(benchmark::State& state) {
  const auto fm = *asset::asset_frontmatter_from_yaml(block());
  for (auto _ : state) {
    auto out = asset::asset_frontmatter_to_yaml(fm);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block().size()));
}
BENCHMARK(BM_asset_frontmatter_write);

// The same note as a notes app may leave it (here only a comment line added): too
// far from our own form for the quick scanner, so libyaml reads it.
void BM_asset_frontmatter_read_and_write_other_form(benchmark::State& state) {
  const std::string text = "# edited by hand\n" + block();
  for (auto _ : state) {
    auto fm = asset::asset_frontmatter_from_yaml(text);
    auto out = asset::asset_frontmatter_to_yaml(*fm);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_asset_frontmatter_read_and_write_other_form);

// Baseline: yaml-cpp loading the same block into its node tree (no record, no writing).
void BM_yaml_cpp_load_baseline(benchmark::State& state) {
  const std::string& text = block();
  for (auto _ : state) {
    YAML::Node node = YAML::Load(text);
    benchmark::DoNotOptimize(node);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_yaml_cpp_load_baseline);

}  // namespace

BENCHMARK_MAIN();
