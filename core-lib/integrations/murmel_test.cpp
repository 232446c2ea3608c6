#include "core-lib/integrations/murmel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <thread>

#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"
#include "platform/known_folders.h"
#include "platform/process_watch.h"
#include "platform/testing/scoped_env.h"

namespace lumvale::integrations {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// --- protocol records ---

TEST(ReadySignal, reads_status_and_port_and_refuses_anything_else) {
  struct Case {
    std::string line;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"{\"status\":\"ready\",\"port\":41234}\n", 41234},
      {"  {\"port\":7,\"extra\":[1],\"status\":\"x\"}\r\n", 7},
      {"{\"status\":\"ready\",\"port\":70000}", std::nullopt},
      {"{\"port\":80}", std::nullopt},
      {"{\"status\":\"ready\",\"port\":-1}", std::nullopt},
      {"{\"status\":\"ready\",\"port\":80} trailing", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto ready = parse_ready_signal(c.line);
    ASSERT_EQ(ready.has_value(), c.port.has_value()) << (ready ? "" : ready.error().display());
    if (ready) {
      EXPECT_EQ(ready->port, *c.port);
    }
  }
  EXPECT_NE(parse_ready_signal("{\"port\":80}").error().display().find("missing field `status`"), std::string::npos);
}

TEST(LoadModelBody, names_no_gpu_only_when_the_engine_is_processor_only) {
  EXPECT_EQ(build_load_model_body("/m/ggml-base.bin", false), R"({"path":"/m/ggml-base.bin"})");
  EXPECT_EQ(build_load_model_body("C:\\m \"x\".bin", true), R"({"no_gpu":true,"path":"C:\\m \"x\".bin"})");
  EXPECT_EQ(nlohmann::json::parse(build_load_model_body("p\n\x01", false))["path"], "p\n\x01");
}

TEST(MurmelEventReading, reads_the_four_variants_and_refuses_malformed_lines) {
  using namespace murmel_event;
  struct Case {
    std::string line;
    std::optional<MurmelEvent> event;
  };
  const Case cases[] = {
      {R"({"text":" hi","end":2.5,"type":"segment","start":0})", Segment{0.0, 2.5, std::nullopt, " hi"}},
      {R"({"type":"segment","start":1,"end":2,"speaker":null,"text":"a"})", Segment{1, 2, std::nullopt, "a"}},
      {R"({"type":"segment","start":1,"end":2,"speaker":3,"text":"a"})", Segment{1, 2, 3, "a"}},
      {R"({"type":"progress","progress":12})", Progress{12}},
      {R"({"type":"progress","progress":12.5})", std::nullopt},
      {R"({"type":"progress","progress":4294967296})", std::nullopt},
      {R"({"type":"result","text":"all"})", Result{"all"}},
      {R"({"type":"result"})", std::nullopt},
      {R"({"type":"error","message":"bad"})", Error{"bad"}},
      {R"({"type":"segment","start":1,"start":1,"end":2,"text":"a"})", std::nullopt},
      {R"({"type":"other"})", std::nullopt},
      {R"({"progress":1})", std::nullopt},
      {R"([1,2])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto event = parse_event(c.line);
    ASSERT_EQ(event.has_value(), c.event.has_value()) << (event ? "" : event.error().display());
    if (event) {
      EXPECT_EQ(*event, *c.event);
    }
  }
  auto unknown = parse_event(R"({"type":"other"})");
  EXPECT_NE(unknown.error().display().find("unknown variant `other`"), std::string::npos);
  EXPECT_NE(unknown.error().display().find("`progress`, `segment`, `result`, `error`"), std::string::npos);
}

std::vector<MurmelEvent> decode_in_pieces(std::string_view body, std::size_t piece) {
  EventDecoder decoder;
  std::vector<MurmelEvent> out;
  for (std::size_t i = 0; i < body.size(); i += piece)
    for (auto& e : decoder.feed(body.substr(i, piece))) out.push_back(std::move(e));
  for (auto& e : decoder.finish()) out.push_back(std::move(e));
  return out;
}

TEST(EventDecoder, reads_lines_across_chunks_the_same_as_whole) {
  const std::string body =
      "{\"type\":\"progress\",\"progress\":5}\r\n"
      "\n   \r\n"
      "{\"type\":\"segment\",\"start\":0,\"end\":1.5,\"text\":\" gr\u00fc\u00df dich\"}\n"
      "{\"type\":\"result\",\"text\":\"gr\u00fc\u00df dich\"}";  // no final line break
  const std::vector<MurmelEvent> whole = decode_in_pieces(body, body.size());
  ASSERT_EQ(whole.size(), 3u);
  EXPECT_EQ(std::get<murmel_event::Segment>(whole[1]).text, " gr\u00fc\u00df dich");
  testing::LogCapture logs;
  for (std::size_t piece : {1u, 2u, 3u, 7u}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(decode_in_pieces(body, piece), whole);  // split inside "ü" and "ß" too
  }
  EXPECT_FALSE(logs.contains("Failed to parse murmel event"));
}

TEST(EventDecoder, skips_an_unreadable_line_with_a_warning_and_goes_on) {
  testing::LogCapture logs;
  EventDecoder decoder;
  auto events = decoder.feed("oops\n{\"type\":\"unknown\"}\n{\"type\":\"progress\",\"progress\":1}\n");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(logs.contains("Failed to parse murmel event: "));
  EXPECT_TRUE(logs.contains("(line: oops)"));
}

// --- the engine process ---

fs::path standin_program() {
  if (const char* dir = std::getenv("LV_TEST_TOOLS_DIR"); dir && *dir) return fs::path(dir) / "murmel";
  auto self = platform::current_executable();
  return self ? self->parent_path().parent_path() / "tools" / "murmel" : fs::path("murmel");
}

// A stand-in written as a shell script, for engines that misbehave in ways the
// stand-in program does not.
fs::path script(const testing::TempDir& dir, std::string_view name, std::string_view body) {
  fs::path p = dir.write(name, std::string("#!/bin/sh\n") + std::string(body) + "\n");
  ::chmod(p.c_str(), 0755);
  return p;
}

std::vector<nlohmann::json> record_lines(const fs::path& record) {
  std::vector<nlohmann::json> out;
  std::istringstream in(testing::read_file(record));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

class EngineProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = standin_program();
    ASSERT_TRUE(fs::exists(program_)) << "stand-in engine not built: " << program_;
    env_.set("MURMEL_STANDIN_RECORD", (dir_ / "record.jsonl").string());
    env_.set("MURMEL_STANDIN_COUNTER", (dir_ / "counter").string());
    env_.unset("MURMEL_STANDIN_MODE");
    env_.unset("MURMEL_STANDIN_FAULT_TIMES");
    env_.unset("MURMEL_FFMPEG_PATH");
  }
  SpawnOptions quick() {
    SpawnOptions o;
    o.ready_timeout = 10s;
    o.stderr_excerpt_wait = 2s;
    return o;
  }

  testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
  fs::path program_;
};

TEST_F(EngineProcess, starts_with_the_exact_arguments_and_hands_over_ffmpeg) {
  SpawnOptions options = quick();
  options.ffmpeg = "/usr/bin/ffmpeg";
  auto engine = EngineServer::spawn(program_, options);
  ASSERT_TRUE(engine) << engine.error().display();
  EXPECT_TRUE((*engine)->is_alive());
  EXPECT_EQ((*engine)->base_url(), "http://127.0.0.1:" + std::to_string((*engine)->port()));
  auto lines = record_lines(dir_ / "record.jsonl");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0]["argv"], nlohmann::json({program_.string(), "serve", "--port", "0"}));
  EXPECT_EQ(lines[1]["env"]["MURMEL_FFMPEG_PATH"], "/usr/bin/ffmpeg");

  SpawnOptions verbose = quick();
  verbose.verbose = true;
  auto second = EngineServer::spawn(program_, verbose);
  ASSERT_TRUE(second);
  lines = record_lines(dir_ / "record.jsonl");
  std::vector<nlohmann::json> argvs;
  for (const auto& l : lines)
    if (l.contains("argv")) argvs.push_back(l["argv"]);
  ASSERT_EQ(argvs.size(), 2u);
  EXPECT_EQ(argvs[1], nlohmann::json({program_.string(), "serve", "--port", "0", "-v"}));
  EXPECT_TRUE(lines.back().contains("pid") || lines.back().contains("env"));
}

TEST_F(EngineProcess, leaves_an_inherited_ffmpeg_setting_alone_without_a_path) {
  env_.set("MURMEL_FFMPEG_PATH", "/opt/inherited/ffmpeg");
  auto engine = EngineServer::spawn(program_, quick());
  ASSERT_TRUE(engine) << engine.error().display();
  auto lines = record_lines(dir_ / "record.jsonl");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1]["env"]["MURMEL_FFMPEG_PATH"], "/opt/inherited/ffmpeg");
}

TEST_F(EngineProcess, explains_a_start_that_gives_no_ready_line) {
  struct Case {
    std::string name;
    std::string mode;
    std::string starts_with;
    std::string stderr_part;
  };
  const Case cases[] = {
      {"exit before ready", "exit_before_ready", "Failed to parse murmel ready signal: ",
       "\n\nmurmel stderr: murmel: failed to initialise the audio backend: device not available"},
      {"garbage ready line", "garbage_ready", "Failed to parse murmel ready signal: ",
       "\n\nmurmel stderr: murmel: warning: the ready line above is not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.set("MURMEL_STANDIN_MODE", c.mode);
    auto engine = EngineServer::spawn(program_, quick());
    ASSERT_FALSE(engine);
    const std::string text = engine.error().display();
    EXPECT_TRUE(text.starts_with(c.starts_with)) << text;
    EXPECT_TRUE(text.ends_with(c.stderr_part)) << text;
  }
  // Whatever was started is gone again.
  for (const auto& l : record_lines(dir_ / "record.jsonl"))
    if (l.contains("pid")) {
      EXPECT_FALSE(platform::process_is_running(l["pid"].get<int>()));
    }
}

TEST_F(EngineProcess, a_silent_engine_that_exits_gives_no_stderr_paragraph) {
  fs::path silent = script(dir_, "silent", "exit 3");
  auto engine = EngineServer::spawn(silent, quick());
  ASSERT_FALSE(engine);
  EXPECT_TRUE(engine.error().display().starts_with("Failed to parse murmel ready signal: "));
  EXPECT_EQ(engine.error().display().find("murmel stderr"), std::string::npos) << engine.error().display();
}

TEST_F(EngineProcess, stops_an_engine_that_never_announces_its_port) {
  fs::path hung = script(dir_, "hung", "echo $$ > \"$0.pid\"; echo starting >&2; exec sleep 60");
  SpawnOptions options = quick();
  options.ready_timeout = 300ms;
  auto engine = EngineServer::spawn(hung, options);
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().display(),
            "murmel did not announce its port within 0.3 s; it was stopped\n\nmurmel stderr: starting");
  int pid = std::stoi(testing::read_file(fs::path(hung.string() + ".pid")));
  EXPECT_FALSE(platform::process_is_running(pid));
}

TEST_F(EngineProcess, refuses_a_program_that_cannot_start) {
  auto engine = EngineServer::spawn(dir_ / "missing", quick());
  ASSERT_FALSE(engine);
  EXPECT_TRUE(engine.error().display().starts_with("Failed to spawn murmel binary at " + (dir_ / "missing").string() +
                                                   ": No such file or directory"))
      << engine.error().display();
}

TEST_F(EngineProcess, loads_a_model_and_reports_a_refusal_at_once) {
  env_.set("MURMEL_STANDIN_MODE", "refuse_gpu");
  auto engine = EngineServer::spawn(program_, quick());
  ASSERT_TRUE(engine) << engine.error().display();
  const std::string model = dir_.write("models/ggml-x.bin", "dummy").string();
  auto refused = (*engine)->request_model_load(model, 5ms);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("Murmel load_model failed: {")) << refused.error().display();
  EXPECT_NE(refused.error().display().find("gpu_unavailable"), std::string::npos);

  SpawnOptions cpu = quick();
  cpu.no_gpu = true;
  auto fallback = EngineServer::spawn(program_, cpu);
  ASSERT_TRUE(fallback);
  auto loaded = (*fallback)->request_model_load(model, 5ms);
  EXPECT_TRUE(loaded) << loaded.error().display();

  std::vector<nlohmann::json> loads;
  for (const auto& l : record_lines(dir_ / "record.jsonl"))
    if (l.contains("load")) loads.push_back(l["load"]);
  ASSERT_EQ(loads.size(), 2u);  // the refusal was not retried
  EXPECT_EQ(loads[0], nlohmann::json({{"path", model}}));
  EXPECT_EQ(loads[1], nlohmann::json({{"no_gpu", true}, {"path", model}}));
}

TEST_F(EngineProcess, tries_an_unreachable_engine_three_times) {
  // Announces a port where nothing listens.
  fs::path deaf = script(dir_, "deaf", "echo '{\"status\":\"ready\",\"port\":1}'; echo deaf >&2; exec sleep 60");
  auto engine = EngineServer::spawn(deaf, quick());
  ASSERT_TRUE(engine) << engine.error().display();
  testing::LogCapture logs;
  auto loaded = (*engine)->request_model_load("/m.bin", 5ms);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().display().starts_with("Failed to send load_model request to murmel after 3 attempts: "))
      << loaded.error().display();
  EXPECT_TRUE(loaded.error().display().ends_with("\n\nmurmel stderr: deaf"));
  EXPECT_TRUE(logs.contains("Retrying load_model (attempt 2)"));
  EXPECT_TRUE(logs.contains("Retrying load_model (attempt 3)"));
}

TEST_F(EngineProcess, stops_retrying_when_the_engine_died_during_the_load) {
  fs::path dying = script(dir_, "dying", "echo '{\"status\":\"ready\",\"port\":1}'; echo 'out of memory' >&2; exit 1");
  auto engine = EngineServer::spawn(dying, quick());
  ASSERT_TRUE(engine) << engine.error().display();
  auto deadline = Clock::now() + 10s;
  while ((*engine)->is_alive() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  while ((*engine)->stderr_tail().empty() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  auto loaded = (*engine)->request_model_load("/m.bin", 5ms);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display(), "Murmel process died during model loading\n\nmurmel stderr: out of memory");
}

TEST_F(EngineProcess, releasing_the_handle_stops_the_engine) {
  auto engine = EngineServer::spawn(program_, quick());
  ASSERT_TRUE(engine);
  int pid = (*engine)->pid();
  EXPECT_TRUE(platform::process_is_running(pid));
  engine->reset();
  EXPECT_FALSE(platform::process_is_running(pid));

  // An engine that has already exited is released without trouble.
  fs::path quitter = script(dir_, "quitter", "echo '{\"status\":\"ready\",\"port\":1}'");
  auto gone = EngineServer::spawn(quitter, quick());
  ASSERT_TRUE(gone);
  auto deadline = Clock::now() + 10s;
  while ((*gone)->is_alive() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE((*gone)->is_alive());
  gone->reset();
}

}  // namespace
}  // namespace lumvale::integrations
