#include "core-lib/integrations/whisper.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "core-lib/daemon/testing/daemon_sandbox.h"
#include "core-lib/integrations/speech_engine_process.h"
#include "core-lib/services/config_service.h"
#include "core-lib/utils/paths.h"
#include "core/models/config/derived_values.h"
#include "core/testing/log_capture.h"
#include "platform/known_folders.h"
#include "platform/process_watch.h"

namespace lumvale::integrations {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Kind = TranscribeError::Kind;

// A model name without an expected size, so a small file counts as installed.
constexpr std::string_view kModel = "standin-test";
constexpr std::string_view kText = "Hello there, this is a recording. It says a few words and then it ends.";

fs::path standin_program() {
  if (const char* dir = std::getenv("LV_TEST_TOOLS_DIR"); dir && *dir) return fs::path(dir) / "murmel";
  auto self = platform::current_executable();
  return self ? self->parent_path().parent_path() / "tools" / "murmel" : fs::path("murmel");
}

// Silence as 16 kHz mono 16-bit PCM WAV.
void write_wav(const fs::path& path, double seconds) {
  const std::uint32_t data = static_cast<std::uint32_t>(seconds * 16000) * 2;
  auto le32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto le16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  std::string bytes = "RIFF" + le32(36 + data) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(1) + le32(16000) +
                      le32(32000) + le16(2) + le16(16) + "data" + le32(data);
  bytes.append(data, '\0');
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<nlohmann::json> json_lines(const fs::path& file) {
  std::vector<nlohmann::json> out;
  std::istringstream in(lumvale::testing::read_file(file));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

class Whisper : public daemon::testing::DaemonSandbox {
 protected:
  void SetUp() override {
    DaemonSandbox::SetUp();
    program_ = standin_program();
    ASSERT_TRUE(fs::exists(program_)) << "stand-in engine not built: " << program_;
    for (const char* v : {"MURMEL_STANDIN_MODE", "MURMEL_STANDIN_FAULT_TIMES", "MURMEL_STANDIN_SPEED",
                          "MURMEL_STANDIN_LANGUAGE", "LV_MURMEL_PATH"})
      env_.unset(v);
    env_.set("MURMEL_STANDIN_RECORD", (dir_ / "record.jsonl").string());
    env_.set("MURMEL_STANDIN_COUNTER", (dir_ / "counter").string());
    env_.set("MURMEL_STANDIN_TEXT", std::string(kText));
    // The installed-file check wants the file and no ".downloading" marker beside it.
    auto model = config::whisper_model_path(kModel);
    ASSERT_TRUE(model) << model.error().display();
    model_path_ = *model;
    std::ofstream(model_path_) << "dummy model";
    audio_ = dir_ / "Documents" / "memo.wav";
    write_wav(audio_, 8);
  }

  TranscriptionService make_service(std::string_view mode = "text") {
    env_.set("MURMEL_STANDIN_MODE", std::string(mode));  // the engine takes it at its start
    TranscriptionService service = speech_engine_handle(std::string(kModel), model_path_);
    EngineLocations where;
    where.engine_program = program_;
    where.stats_folder = dir_ / "logs";
    service.set_locations(where);
    EngineTimings quick;
    quick.ready_timeout = 20s;
    quick.load_retry_delay = 5ms;
    quick.stream_retry_delay = 5ms;
    quick.check_interval = 20ms;
    service.set_timings(quick);
    return service;
  }

  // An engine that goes silent once it has a job; a missed preemption ends as Timeout,
  // not a hang.
  TranscriptionService make_stalling_service() {
    TranscriptionService service = make_service("stall");
    EngineTimings timings = service.timings();
    timings.stall_timeout = 20s;
    service.set_timings(timings);
    return service;
  }

  std::vector<nlohmann::json> recorded(std::string_view key) {
    std::vector<nlohmann::json> out;
    for (const auto& l : json_lines(dir_ / "record.jsonl"))
      if (l.contains(key)) out.push_back(l[std::string(key)]);
    return out;
  }
  std::vector<nlohmann::json> stats_lines() { return json_lines(dir_ / "logs" / "transcription-stats.jsonl"); }

  fs::path program_;
  fs::path model_path_;
  fs::path audio_;
};

TEST_F(Whisper, transcribes_a_recording_and_reports_progress_language_and_statistics) {
  env_.set("MURMEL_STANDIN_LANGUAGE", "nl");
  TranscriptionService service = make_service();
  std::vector<TranscriptionProgress> seen;
  auto result = transcribe_with_engine(audio_, service, std::nullopt, false, nullptr,
                                       [&](const TranscriptionProgress& p) { seen.push_back(p); });
  ASSERT_TRUE(result) << result.error().display();

  EXPECT_EQ(result->text, kText);
  ASSERT_GE(result->segments.size(), 2u);
  std::string joined;
  for (const auto& s : result->segments) joined += s.text;
  EXPECT_EQ(joined, kText);
  EXPECT_EQ(result->language, "nl");
  ASSERT_TRUE(result->duration);
  EXPECT_DOUBLE_EQ(*result->duration, result->segments.back().end);

  // Every segment reached the callback with the text so far.
  std::uint64_t segments_seen = 0;
  for (const auto& p : seen) {
    if (p.segment_text.empty()) continue;
    ++segments_seen;
    EXPECT_EQ(p.segment_count, segments_seen);
    EXPECT_TRUE(std::string_view(kText).starts_with(p.partial_text));
    EXPECT_EQ(p.progress, 0.0f);
  }
  EXPECT_EQ(segments_seen, result->segments.size());
  EXPECT_EQ(seen.back().partial_text, kText);

  auto argv = recorded("argv");
  ASSERT_EQ(argv.size(), 1u);
  EXPECT_EQ(argv[0], nlohmann::json({program_.string(), "serve", "--port", "0"}));
  const std::vector<nlohmann::json> loads = {nlohmann::json{{"path", model_path_.string()}}};
  EXPECT_EQ(recorded("load"), loads);
  auto requests = recorded("transcription");
  ASSERT_EQ(requests.size(), 1u);
  const std::string threads = std::to_string(whisper_thread_count());
  EXPECT_EQ(requests[0]["fields"], nlohmann::json::parse(R"([["file","memo.wav"],["stream","true"],["language","auto"],)"
                                                         R"(["n_threads",")" + threads +
                                                         R"("],["beam_size","5"],["sampling_strategy","beam_search"]])"));
  EXPECT_EQ(requests[0]["file"]["size"], fs::file_size(audio_));
  EXPECT_EQ(requests[0]["file"]["content_type"], "application/octet-stream");

  auto stats = stats_lines();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0]["model"], kModel);
  EXPECT_EQ(stats[0]["backend"], "vulkan");
  EXPECT_EQ(stats[0]["language"], "auto");
  EXPECT_EQ(stats[0]["detected_language"], "nl");
  EXPECT_EQ(stats[0]["beam_size"], 5);
  EXPECT_EQ(stats[0]["segment_count"], result->segments.size());
  EXPECT_EQ(stats[0]["text_chars"], kText.size());
  EXPECT_DOUBLE_EQ(stats[0]["audio_duration_secs"].get<double>(), *result->duration);
}

TEST_F(Whisper, sends_language_translate_and_prompt_when_asked) {
  auto config = reload();
  config.whisper_initial_prompt = "Names: Ørjan";
  ASSERT_TRUE(services::save_app_config(config));
  TranscriptionService service = make_service();
  auto result = transcribe_with_engine(audio_, service, std::string("de"), true);
  ASSERT_TRUE(result) << result.error().display();
  auto requests = recorded("transcription");
  ASSERT_EQ(requests.size(), 1u);
  const std::string threads = std::to_string(whisper_thread_count());
  EXPECT_EQ(requests[0]["fields"],
            nlohmann::json::parse(R"([["file","memo.wav"],["stream","true"],["language","de"],["translate","true"],)"
                                  R"(["n_threads",")" + threads +
                                  R"("],["beam_size","5"],["sampling_strategy","beam_search"],["prompt","Names: Ørjan"]])"));
  EXPECT_FALSE(result->language);  // no detection was asked for
  EXPECT_EQ(stats_lines().at(0)["language"], "de");
  EXPECT_TRUE(stats_lines().at(0)["detected_language"].is_null());
}

TEST_F(Whisper, falls_back_to_the_processor_and_says_why) {
  TranscriptionService service = make_service("refuse_gpu");
  EXPECT_FALSE(current_whisper_backend(&service));  // never started: no backend

  testing::LogCapture logs;
  auto result = transcribe_with_engine(audio_, service, std::nullopt, false);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_TRUE(logs.contains("Failed to load model with GPU: Murmel load_model failed: "));
  auto loads = recorded("load");
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_FALSE(loads[0].contains("no_gpu"));
  EXPECT_EQ(loads[1]["no_gpu"], true);
  EXPECT_EQ(stats_lines().at(0)["backend"], "cpu");

  SpeechBackendReport report = speech_backend_report(&service);
  EXPECT_EQ(report.backend, WhisperBackend::CpuFallback);
  ASSERT_TRUE(report.reason);
  EXPECT_TRUE(report.reason->starts_with("Transcription is running on the CPU because the GPU could not load"));
  ASSERT_TRUE(report.gpu_error);
  EXPECT_NE(report.gpu_error->find("gpu_unavailable"), std::string::npos);
  EXPECT_TRUE(report.last_gpu_attempt.ends_with("s ago"));

  // Switching the processor on by configuration changes the word, not the engine.
  auto config = reload();
  config.cpu_only_transcription = true;
  ASSERT_TRUE(services::save_app_config(config));
  EXPECT_EQ(current_whisper_backend(&service), WhisperBackend::CpuByConfig);
  EXPECT_FALSE(backend_reason_text(current_whisper_backend(&service)));
  EXPECT_FALSE(speech_backend_report(&service).gpu_error);
  EXPECT_EQ(recorded("argv").size(), 2u);
}

TEST_F(Whisper, keeps_to_the_gpu_when_the_configuration_forbids_the_fallback) {
  auto config = reload();
  config.gpu_only_transcription = true;
  ASSERT_TRUE(services::save_app_config(config));
  TranscriptionService service = make_service("refuse_gpu");
  auto ready = ensure_engine_ready(service);
  ASSERT_FALSE(ready);
  EXPECT_TRUE(ready.error().display().starts_with(
      "GPU-only transcription is enabled but murmel failed to load the model with GPU: Murmel load_model failed: "));
  EXPECT_FALSE(engine_is_running(service));
  EXPECT_EQ(recorded("argv").size(), 1u);
}

TEST_F(Whisper, retries_the_gpu_once_the_interval_has_passed) {
  env_.set("MURMEL_STANDIN_FAULT_TIMES", "1");  // the GPU refuses only the first load
  TranscriptionService service = make_service("refuse_gpu");
  EngineTimings timings = service.timings();
  timings.gpu_retry_interval = 3600s;
  service.set_timings(timings);
  ASSERT_TRUE(ensure_engine_ready(service));
  EXPECT_EQ(current_whisper_backend(&service), WhisperBackend::CpuFallback);
  ASSERT_TRUE(ensure_engine_ready(service));  // not due yet: reused
  EXPECT_EQ(recorded("argv").size(), 2u);

  timings.gpu_retry_interval = 0s;
  service.set_timings(timings);
  ASSERT_TRUE(ensure_engine_ready(service));
  EXPECT_EQ(current_whisper_backend(&service), WhisperBackend::Vulkan);
  EXPECT_EQ(recorded("argv").size(), 3u);
}

TEST_F(Whisper, defers_the_gpu_retry_while_any_transcription_runs) {
  TranscriptionService busy = make_stalling_service();
  ASSERT_TRUE(ensure_engine_ready(busy));

  env_.set("MURMEL_STANDIN_COUNTER", (dir_ / "counter-fallback").string());
  env_.set("MURMEL_STANDIN_FAULT_TIMES", "1");
  TranscriptionService fallback = make_service("refuse_gpu");
  EngineTimings timings = fallback.timings();
  timings.gpu_retry_interval = 0s;
  fallback.set_timings(timings);
  ASSERT_TRUE(ensure_engine_ready(fallback));
  ASSERT_EQ(current_whisper_backend(&fallback), WhisperBackend::CpuFallback);
  const std::size_t starts = recorded("argv").size();

  auto preempt = std::make_shared<std::atomic<bool>>(false);
  std::thread one([&] { EXPECT_FALSE(transcribe_with_engine(audio_, busy, std::nullopt, false, preempt)); });
  auto deadline = Clock::now() + 30s;
  while (recorded("transcription").empty() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(recorded("transcription").size(), 1u);

  // The retry is due, but a transcription (on another service) holds the permit.
  ASSERT_TRUE(ensure_engine_ready(fallback));
  EXPECT_EQ(current_whisper_backend(&fallback), WhisperBackend::CpuFallback);
  EXPECT_EQ(recorded("argv").size(), starts);

  preempt->store(true);
  one.join();
  ASSERT_TRUE(ensure_engine_ready(fallback));
  EXPECT_EQ(current_whisper_backend(&fallback), WhisperBackend::Vulkan);
  EXPECT_EQ(recorded("argv").size(), starts + 1);
}

TEST_F(Whisper, reuses_a_live_engine_and_replaces_a_dead_one) {
  TranscriptionService service = make_service();
  ASSERT_TRUE(ensure_engine_ready(service));
  ASSERT_TRUE(ensure_engine_ready(service));
  auto pids = recorded("pid");
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(engine_is_running(service));

  ::kill(pids[0].get<int>(), SIGKILL);
  auto deadline = Clock::now() + 10s;
  while (engine_is_running(service) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(engine_is_running(service));
  ASSERT_TRUE(ensure_engine_ready(service));
  EXPECT_EQ(recorded("pid").size(), 2u);
  EXPECT_TRUE(engine_is_running(service));

  reset_engine(service);
  EXPECT_FALSE(engine_is_running(service));
  EXPECT_FALSE(platform::process_is_running(recorded("pid")[1].get<int>()));
}

TEST_F(Whisper, ends_each_failing_stream_with_its_kind) {
  struct Case {
    std::string mode;
    Kind kind;
    std::string message_start;
  };
  const Case cases[] = {
      {"error_event", Kind::Failed, "Murmel error: failed to process audio: the decoder reported an internal error"},
      {"exit_before_ready", Kind::Failed, "Failed to parse murmel ready signal: "},
      {"garbage_ready", Kind::Failed, "Failed to parse murmel ready signal: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    TranscriptionService service = make_service(c.mode);
    auto result = transcribe_with_engine(audio_, service, std::nullopt, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_TRUE(result.error().message.starts_with(c.message_start)) << result.error().message;
  }
  EXPECT_TRUE(stats_lines().empty());
}

TEST_F(Whisper, sends_the_request_again_after_a_dropped_connection_before_any_segment) {
  env_.set("MURMEL_STANDIN_FAULT_TIMES", "1");
  TranscriptionService service = make_service("drop_before_segment");
  testing::LogCapture logs;
  auto result = transcribe_with_engine(audio_, service, std::nullopt, false);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->text, kText);
  EXPECT_TRUE(logs.contains("Murmel stream error on attempt 1 (retrying): Error reading murmel stream chunk: "));
  EXPECT_EQ(recorded("transcription").size(), 2u);
  EXPECT_EQ(stats_lines().size(), 1u);
}

TEST_F(Whisper, gives_up_after_two_retries_of_a_dropped_connection) {
  TranscriptionService service = make_service("drop_before_segment");
  auto result = transcribe_with_engine(audio_, service, std::nullopt, false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::Failed);
  EXPECT_TRUE(result.error().message.starts_with("Murmel stream error: Error reading murmel stream chunk: "))
      << result.error().message;
  EXPECT_EQ(recorded("transcription").size(), 3u);
  EXPECT_TRUE(stats_lines().empty());
}

TEST_F(Whisper, reads_lines_cut_into_pieces_and_passes_over_garbage) {
  TranscriptionService service = make_service("split_lines");
  auto result = transcribe_with_engine(audio_, service, std::nullopt, false);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->text, kText);
}

TEST_F(Whisper, ends_a_silent_stream_at_the_stall_deadline) {
  TranscriptionService service = make_service("stall");
  EngineTimings timings = service.timings();
  timings.stall_timeout = 300ms;
  service.set_timings(timings);
  testing::LogCapture logs;
  auto result = transcribe_with_engine(audio_, service, std::nullopt, false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::Timeout);
  EXPECT_TRUE(logs.contains("Transcription stalled \u2014 no progress from murmel for 0s"));
}

TEST_F(Whisper, stops_at_a_preemption_while_the_engine_is_silent) {
  TranscriptionService service = make_stalling_service();
  auto preempt = std::make_shared<std::atomic<bool>>(false);
  std::thread scheduler([&] {
    auto deadline = Clock::now() + 30s;
    while (recorded("transcription").empty() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    preempt->store(true);
  });
  auto result = transcribe_with_engine(audio_, service, std::nullopt, false, preempt);
  scheduler.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::Preempted);
  EXPECT_TRUE(preempt->load());  // only read, never reset
  EXPECT_TRUE(engine_is_running(service));
}

TEST_F(Whisper, tells_an_unreadable_old_or_temporary_file_from_one_still_being_written) {
  env_.set("TMPDIR", dir_.mkdir("tmp").string());
  env_.unset("XDG_RUNTIME_DIR");
  TranscriptionService service = make_service("invalid_audio");

  auto fresh = transcribe_with_engine(audio_, service, std::nullopt, false);
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().kind, Kind::Stalled);
  EXPECT_TRUE(fresh.error().message.starts_with("the audio file cannot be read yet: Murmel transcribe failed: "));
  EXPECT_FALSE(engine_is_running(service)) << "a stalled request drops the engine";

  // The video road's WAV, in the daemon's private temporary folder.
  auto private_folder = utils::app_temp_folder();
  ASSERT_TRUE(private_folder) << private_folder.error().display();
  ASSERT_EQ(private_folder->parent_path(), dir_ / "tmp");
  fs::path converted = *private_folder / "lv_video_audio_1.wav";
  write_wav(converted, 2);
  auto temporary = transcribe_with_engine(converted, service, std::nullopt, false);
  ASSERT_FALSE(temporary);
  EXPECT_EQ(temporary.error().kind, Kind::NotApplicable);
  EXPECT_EQ(temporary.error().display(),
            "Not applicable: the audio file is empty or unfinished, so there is nothing to transcribe");
}

TEST_F(Whisper, reports_a_file_it_cannot_open) {
  TranscriptionService service = make_service();
  auto result = transcribe_with_engine(dir_ / "Documents" / "missing.m4a", service, std::nullopt, false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::Failed);
  EXPECT_EQ(result.error().message, "Failed to open audio file: No such file or directory (os error 2)");
}

TEST_F(Whisper, never_lets_two_services_transcribe_at_once) {
  TranscriptionService first = make_stalling_service();
  ASSERT_TRUE(ensure_engine_ready(first));
  TranscriptionService second = make_service("text");
  ASSERT_TRUE(ensure_engine_ready(second));

  auto preempt = std::make_shared<std::atomic<bool>>(false);
  std::atomic<Clock::rep> first_ended{0};
  std::atomic<Clock::rep> second_began{0};
  std::thread one([&] {
    auto r = transcribe_with_engine(audio_, first, std::nullopt, false, preempt);
    EXPECT_FALSE(r);
    first_ended = Clock::now().time_since_epoch().count();
  });
  auto deadline = Clock::now() + 30s;
  while (recorded("transcription").empty() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(recorded("transcription").size(), 1u);

  std::thread two([&] {
    auto r = transcribe_with_engine(audio_, second, std::nullopt, false, nullptr, [&](const TranscriptionProgress&) {
      if (second_began == 0) second_began = Clock::now().time_since_epoch().count();
    });
    EXPECT_TRUE(r);
  });
  // Give a second transcription every chance to run alongside the first.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(recorded("transcription").size(), 1u);
  preempt->store(true);
  one.join();
  two.join();
  ASSERT_NE(second_began.load(), 0);
  EXPECT_GE(second_began.load(), first_ended.load());
}

TEST_F(Whisper, fails_without_a_model_rather_than_starting_an_engine) {
  fs::remove(model_path_);
  TranscriptionService service = make_service();
  auto result = transcribe_with_engine(audio_, service, std::nullopt, false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::Failed);
  EXPECT_TRUE(recorded("argv").empty());
}

TEST_F(Whisper, finds_no_engine_program_beside_the_test_binary) {
  auto missing = bundled_engine_path();
  ASSERT_FALSE(missing);
  auto self = platform::current_executable();
  ASSERT_TRUE(self);
  EXPECT_EQ(missing.error().display(),
            "Bundled murmel not found beside the executable in " + self->parent_path().string());

  env_.set("LV_MURMEL_PATH", program_.string());
  auto chosen = bundled_engine_path();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, program_);
}

TEST(WhisperBackendWords, read_back_as_written) {
  for (auto b : {WhisperBackend::Metal, WhisperBackend::Vulkan, WhisperBackend::CpuBuild, WhisperBackend::CpuByConfig,
                 WhisperBackend::CpuFallback})
    EXPECT_EQ(parse_whisper_backend(whisper_backend_word(b)), b);
  EXPECT_FALSE(parse_whisper_backend("gpu"));
  EXPECT_FALSE(current_whisper_backend(nullptr));
  EXPECT_FALSE(speech_backend_report(nullptr).backend);
  EXPECT_EQ(describe_last_gpu_attempt(std::nullopt), "never in this process");
  EXPECT_EQ(describe_last_gpu_attempt(std::chrono::milliseconds(1500)), "2s ago");
}

}  // namespace
}  // namespace lumvale::integrations
