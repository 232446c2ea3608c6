#include "core-lib/workers/transcription_stats.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "core-lib/daemon/testing/daemon_sandbox.h"

namespace lumvale::workers {
namespace {

namespace fs = std::filesystem;

TranscriptionStatsInput sample() {
  TranscriptionStatsInput in;
  in.model = "large-v3-turbo";
  in.backend = "vulkan";
  in.n_threads = 7;
  in.beam_size = 5;
  in.language = "auto";
  in.detected_language = "en";
  in.audio_duration_secs = 60;
  in.transcribe_secs = 15;
  in.text_chars = 812;
  in.segment_count = 14;
  return in;
}

SystemFacts facts() {
  SystemFacts f;
  f.arch = "x86_64";
  f.os = "linux";
  f.cpu_brand = "unknown";
  f.cpu_logical = 16;
  f.ram_gb = ram_gb_from_bytes(17'179'869'183);  // one byte under 16 GiB
  return f;
}

TEST(TranscriptionStats, writes_one_compact_line_with_its_keys_in_order) {
  std::string line = transcription_stats_line(sample(), facts(), "inst-1", "2026-12-16T14:49:46.123+00:00");
  EXPECT_EQ(line,
            "{\"schema\":1,\"ts\":\"2026-12-16T14:49:46.123+00:00\",\"install_id\":\"inst-1\",\"app_brand\":\"scribbet\","
            "\"arch\":\"x86_64\",\"os\":\"linux\",\"cpu_brand\":\"unknown\",\"cpu_logical\":16,\"cpu_physical\":0,"
            "\"ram_gb\":15,\"model\":\"large-v3-turbo\",\"backend\":\"vulkan\",\"n_threads\":7,\"beam_size\":5,"
            "\"language\":\"auto\",\"detected_language\":\"en\",\"audio_duration_secs\":60.0,\"transcribe_secs\":15.0,"
            "\"rtf\":4.0,\"text_chars\":812,\"segment_count\":14}");
}

TEST(TranscriptionStats, writes_zero_and_null_for_what_is_unknown) {
  struct Case {
    std::string name;
    double audio, secs;
    std::string expect_audio, expect_rtf;
  };
  const Case cases[] = {
      {"no duration", 0, 3.25, "\"audio_duration_secs\":0.0", "\"rtf\":0.0"},
      {"no elapsed time", 30, 0, "\"audio_duration_secs\":30.0", "\"rtf\":0.0"},
      {"fractions", 1.5, 0.5, "\"audio_duration_secs\":1.5", "\"rtf\":3.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TranscriptionStatsInput in = sample();
    in.audio_duration_secs = c.audio;
    in.transcribe_secs = c.secs;
    in.detected_language.reset();
    std::string line = transcription_stats_line(in, facts(), "", "t");
    EXPECT_NE(line.find(c.expect_audio), std::string::npos) << line;
    EXPECT_NE(line.find(c.expect_rtf), std::string::npos) << line;
    EXPECT_NE(line.find("\"detected_language\":null"), std::string::npos) << line;
  }
}

class TranscriptionStatsFile : public daemon::testing::DaemonSandbox {};

TEST_F(TranscriptionStatsFile, appends_lines_and_starts_a_new_file_when_it_was_removed) {
  fs::path folder = dir_ / "logs" / "deeper";
  auto config = reload();
  config.install_id = "install-abc";
  ASSERT_TRUE(services::save_app_config(config));

  append_transcription_stats(sample(), folder);
  append_transcription_stats(sample(), folder);
  fs::path file = folder / kTranscriptionStatsFile;
  std::istringstream in(lumvale::testing::read_file(file));
  std::vector<nlohmann::ordered_json> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(nlohmann::ordered_json::parse(l));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["install_id"], "install-abc");
  EXPECT_EQ(lines[0]["arch"], lines[1]["arch"]);
  EXPECT_EQ(lines[0]["ram_gb"], lines[1]["ram_gb"]);
  const std::string ts = lines[0]["ts"];
  EXPECT_TRUE(ts.ends_with("+00:00")) << ts;
  auto dot = ts.find('.');
  if (dot != std::string::npos) {
    std::size_t digits = ts.size() - 6 - dot - 1;
    EXPECT_TRUE(digits == 3 || digits == 6 || digits == 9) << ts;
  }

  fs::remove(file);
  // An unreadable configuration still gives a line, with an empty install id.
  std::ofstream(dir_ / "vault" / ".scribbet" / "config.json") << "{ not json";
  services::clear_config_cache();
  append_transcription_stats(sample(), folder);
  std::string text = lumvale::testing::read_file(file);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_NE(text.find("\"install_id\":\"\""), std::string::npos) << text;
}

TEST_F(TranscriptionStatsFile, swallows_a_folder_it_cannot_write) {
  fs::path blocked = dir_ / "a-file";
  std::ofstream(blocked) << "x";
  append_transcription_stats(sample(), blocked / "logs");  // cannot create: nothing happens
  EXPECT_FALSE(fs::exists(blocked / "logs"));
}

}  // namespace
}  // namespace lumvale::workers
