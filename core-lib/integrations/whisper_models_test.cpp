#include "core-lib/integrations/whisper_models.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core-lib/utils/testing/fault_http_server.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"

namespace lumvale::integrations {
namespace {

namespace fs = std::filesystem;
using utils::testing::FaultBehaviour;
using utils::testing::FaultHttpServer;
using namespace std::chrono_literals;

// A model name with no expected size, so a small fixture file counts as installed.
constexpr std::string_view kModel = "fixture-model";

// The model file the server holds: 3 MiB and a bit, past one 2 MiB progress step.
const std::string& fixture_bytes() {
  static const std::string bytes = [] {
    std::mt19937_64 gen(42);
    std::string out(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
      const std::uint64_t v = gen();
      std::memcpy(out.data() + i, &v, 8);
    }
    return out;
  }();
  return bytes;
}

std::string hex_of(std::string_view bytes) {
  utils::Sha256 h;
  h.update(bytes.data(), bytes.size());
  return utils::sha256_hex(h.finish());
}

struct Events {
  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::json>> got;
  ModelEventSink sink() {
    return [this](std::string_view name, const nlohmann::json& payload) {
      std::lock_guard lock(mutex);
      got.emplace_back(std::string(name), payload);
    };
  }
};

class WhisperModels : public ::testing::Test {
 protected:
  SpeechModelSettings settings_for(const FaultHttpServer& server, std::string_view pinned_hex) {
    SpeechModelSettings s;
    s.base_url = server.url("/resolve/main/");
    s.models_folder = dir_.path() / "models";
    if (!pinned_hex.empty()) s.sha256_by_model[std::string(kModel)] = std::string(pinned_hex);
    s.download = utils::DownloadSettings::defaults().with_retries(2, 1ms);
    s.download.stall_timeout = 300ms;
    return s;
  }

  lumvale::testing::TempDir dir_;
  const std::string& content_ = fixture_bytes();
};

TEST_F(WhisperModels, downloads_a_missing_model_and_reports_progress) {
  FaultHttpServer server(content_);
  server.push({.drop_after = 100'000});  // the first connection breaks; the download resumes
  Events events;
  auto settings = settings_for(server, hex_of(content_));
  auto path = download_model_under_lock(settings, kModel, events.sink());
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_EQ(*path, dir_.path() / "models" / "ggml-fixture-model.bin");
  EXPECT_EQ(lumvale::testing::read_file(*path), content_);
  EXPECT_FALSE(fs::exists(dir_.path() / "models" / "ggml-fixture-model.bin.downloading"));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/resolve/main/ggml-fixture-model.bin");
  EXPECT_EQ(requests[1].range, "bytes=100000-");

  ASSERT_GE(events.got.size(), 2u);
  for (const auto& [name, payload] : events.got) EXPECT_EQ(name, "model-download-progress");
  const auto& last_progress = events.got[events.got.size() - 2].second;
  EXPECT_EQ(last_progress["completed"], content_.size());
  EXPECT_EQ(last_progress["total"], content_.size());
  EXPECT_EQ(last_progress["kind"], "whisper");
  const auto& done = events.got.back().second;
  EXPECT_EQ(done,
            (nlohmann::json{
                {"kind", "whisper"}, {"model", kModel}, {"percentage", 100.0}, {"status", "complete"}}));
}

TEST_F(WhisperModels, refuses_what_it_could_not_verify_before_any_request) {
  FaultHttpServer server(content_);
  struct Case {
    std::string name;
    SpeechModelSettings settings;
    std::string error;
  };
  auto unpinned = settings_for(server, "");
  auto plain_http = settings_for(server, hex_of(content_));
  plain_http.base_url = "http://models.example.org/resolve/main/";
  auto malformed = settings_for(server, "not-a-digest");
  const std::vector<Case> cases = {
      {"no pinned digest", unpinned, "no SHA-256 is pinned for it"},
      {"plain http to another host", plain_http, "only https is accepted"},
      {"a malformed digest", malformed, "the pinned SHA-256 in LV_WHISPER_MODEL_SHA256 is malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = download_model_under_lock(c.settings, kModel);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find(c.error), std::string::npos) << r.error().display();
    EXPECT_NE(r.error().display().find("Failed to download model fixture-model"), std::string::npos);
  }
  auto r = download_model_under_lock(unpinned, kModel);
  EXPECT_NE(r.error().display().find("LV_WHISPER_MODEL_SHA256"), std::string::npos);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(dir_.path() / "models" / "ggml-fixture-model.bin"));
}

TEST_F(WhisperModels, a_model_that_does_not_match_its_digest_is_deleted_and_the_lock_freed) {
  FaultHttpServer server(content_);
  Events events;
  auto settings = settings_for(server, hex_of("another file"));
  auto r = download_model_under_lock(settings, kModel, events.sink());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("did not match its pinned SHA-256"), std::string::npos)
      << r.error().display();
  EXPECT_FALSE(fs::exists(dir_.path() / "models" / "ggml-fixture-model.bin"));
  EXPECT_FALSE(fs::exists(dir_.path() / "models" / "ggml-fixture-model.bin.downloading"));
  for (const auto& [name, payload] : events.got) EXPECT_FALSE(payload.contains("status"));
  ASSERT_TRUE(model_download_lock().try_lock());
  model_download_lock().unlock();
}

TEST_F(WhisperModels, an_installed_model_is_returned_without_a_request) {
  FaultHttpServer server(content_);
  dir_.write("models/ggml-fixture-model.bin", "already here");
  auto r = download_model_under_lock(settings_for(server, ""), kModel);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(lumvale::testing::read_file(*r), "already here");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(WhisperModels, a_model_with_a_marker_is_resumed) {
  FaultHttpServer server(content_);
  dir_.write("models/ggml-fixture-model.bin", content_.substr(0, 5000));
  dir_.write("models/ggml-fixture-model.bin.downloading", "downloading");
  auto r = download_model_under_lock(settings_for(server, hex_of(content_)), kModel);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(lumvale::testing::read_file(*r), content_);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].range, "bytes=5000-");
}

TEST_F(WhisperModels, two_tasks_wanting_the_same_model_fetch_it_once) {
  FaultHttpServer server(content_);
  auto settings = settings_for(server, hex_of(content_));
  lumvale::testing::LogCapture log;
  std::vector<Result<fs::path>> results(2, fail("not run"));
  {
    std::unique_lock hold(model_download_lock());  // both find the model missing and queue here
    std::jthread a([&] { results[0] = download_model_under_lock(settings, kModel); });
    std::jthread b([&] { results[1] = download_model_under_lock(settings, kModel); });
    std::this_thread::sleep_for(100ms);  // lets both reach the lock; not a timing assertion
    hold.unlock();
  }
  ASSERT_TRUE(results[0]) << results[0].error().display();
  ASSERT_TRUE(results[1]) << results[1].error().display();
  EXPECT_EQ(*results[0], *results[1]);
  EXPECT_EQ(server.requests().size(), 1u);
  int queued = 0;
  for (const auto& l : log.lines())
    queued += l.message == "Download lock acquired, checking if model still needs downloading...";
  // When both waited for the lock, the second found the first one's file.
  if (queued == 2) {
    EXPECT_TRUE(log.contains("Model was downloaded by another task, using existing model"));
  }
}

TEST(ModelDownloadProgress, throttles_by_step_but_always_reports_the_end) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  struct Case {
    std::string name;
    std::uint64_t step;
    std::uint64_t total;
    std::vector<std::uint64_t> calls;
    std::vector<std::uint64_t> reported;
  };
  const std::vector<Case> cases = {
      {"2 MiB step", 2 * MiB, 9 * MiB / 2, {0, MiB, 2 * MiB, 3 * MiB, 9 * MiB / 2}, {2 * MiB, 9 * MiB / 2}},
      {"no step", 0, 10, {0, 1, 2}, {0, 1, 2}},
      {"unknown total", 2 * MiB, 0, {MiB, 2 * MiB, 3 * MiB, 5 * MiB}, {2 * MiB, 5 * MiB}},
      {"more than announced", 2 * MiB, 10, {11}, {11}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Events events;
    ModelDownloadProgress reporter{"base", "whisper", c.step, 0};
    for (auto done : c.calls) emit_model_download_progress(reporter, done, c.total, events.sink());
    std::vector<std::uint64_t> reported;
    for (const auto& [name, payload] : events.got) {
      reported.push_back(payload["completed"].get<std::uint64_t>());
      const double expected = c.total == 0 ? 0.0 : payload["completed"].get<double>() / c.total * 100.0;
      EXPECT_DOUBLE_EQ(payload["percentage"].get<double>(), expected);
    }
    EXPECT_EQ(reported, c.reported);
  }
  Events events;
  ModelDownloadProgress reporter{"base", "dreamer", 0, 0};
  emit_model_download_progress(reporter, 5, 0, events.sink(), "pulling manifest");
  ASSERT_EQ(events.got.size(), 1u);
  EXPECT_EQ(events.got[0].second["status"], "pulling manifest");
}

TEST(ModelSha256Table, reads_entries_and_refuses_malformed_ones_whole) {
  std::map<std::string, std::string, std::less<>> table{{"base", std::string(64, '0')}};
  const std::string a(64, 'A');
  ASSERT_TRUE(
      parse_model_sha256_table(" large-v3-turbo = " + a + " ; tiny=" + std::string(64, 'b') + ",", table));
  EXPECT_EQ(table.at("large-v3-turbo"), std::string(64, 'a'));
  EXPECT_EQ(table.at("tiny"), std::string(64, 'b'));
  EXPECT_EQ(table.size(), 3u);
  auto before = table;
  EXPECT_FALSE(parse_model_sha256_table("small=" + std::string(64, 'c') + ",medium=xyz", table));
  EXPECT_FALSE(parse_model_sha256_table("no-equals-sign", table));
  EXPECT_EQ(table, before);
}

}  // namespace
}  // namespace lumvale::integrations
