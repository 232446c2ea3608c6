// murmel stand-in: a test double for the speech engine program, which cannot be
// installed on build machines. It speaks the engine's side of the daemon's protocol:
//
//   murmel serve --port <N|0> [-v]
//     binds 127.0.0.1 (port 0: a free one), prints {"port":P,"status":"ready"} as its
//     first standard-output line and serves until SIGTERM/SIGINT/SIGHUP or until its
//     parent process is gone (checked on PR_SET_PDEATHSIG and every 250 ms). Standard
//     input is not watched: the daemon hands its children /dev/null.
//   POST /v1/models/load   {"no_gpu":true?,"path":"..."} -> 200, or a JSON refusal
//   POST /v1/audio/transcriptions  multipart form (file, stream=true, language, ...)
//     -> 200 application/x-ndjson: progress / segment / result lines, or a refusal.
//     With language "auto" (or none) it first writes
//     "auto-detected language: <code> (p = 0.97)" to standard error.
//   Refusals are {"error":{"code":"...","message":"..."}} with a 4xx/5xx status; an
//   empty or undecodable upload gives code "invalid_audio" in every mode.
//
// Environment:
//   MURMEL_STANDIN_MODE   text (default) | speech | exit_before_ready | garbage_ready |
//                         refuse_gpu | error_event | stall | drop_before_segment |
//                         split_lines | invalid_audio
//     text                transcript = MURMEL_STANDIN_TEXT, cut into segments of a few
//                         words spread over the audio's duration
//     speech              transcript = what pocketsphinx_continuous hears in the upload
//     exit_before_ready   writes a message to stderr and exits 1 before the ready line
//     garbage_ready       writes a line that is not JSON instead of the ready line and
//                         a message to stderr, then keeps running until stopped
//     refuse_gpu          refuses (500, code "gpu_unavailable") every model load
//                         without "no_gpu": true; accepts those with it
//     error_event         stream: a progress line, then an error event
//     stall               answers 200 and then sends nothing until stopped
//     drop_before_segment stream: a progress line, then the connection is closed
//     split_lines         every line written in small pieces with pauses between, with
//                         a non-JSON line, empty lines, an unknown event type and
//                         CRLF line ends mixed in; otherwise as text
//     invalid_audio       refuses every transcription with code "invalid_audio"
//   MURMEL_STANDIN_TEXT     transcript of text mode (default below); may be empty
//   MURMEL_STANDIN_LANGUAGE language reported on auto-detection (default "en")
//   MURMEL_STANDIN_SPEED    audio seconds per wall second; 0 (default) = instant.
//                           Paced streams send a progress line at least every 200 ms.
//   MURMEL_STANDIN_RECORD   file to append one JSON line per thing received:
//                           {"argv":[...]} {"env":{"MURMEL_FFMPEG_PATH":..|null}}
//                           {"pid":N} {"load":<body>}
//                           {"transcription":{"fields":[[name,value],...],
//                            "file":{"filename":..,"size":N,"content_type":..}}}
//                           (the file field's value is its file name)
//   MURMEL_STANDIN_FAULT_TIMES / MURMEL_STANDIN_COUNTER
//                           the fault strikes on the first N occasions only, counted
//                           in the counter file across restarts: starts for
//                           exit_before_ready/garbage_ready, model loads without
//                           no_gpu for refuse_gpu, transcription requests otherwise
//   MURMEL_FFMPEG_PATH      ffmpeg for uploads that are not WAV (speech mode falls back
//                           to ffmpeg from PATH); without it the duration of a non-WAV
//                           upload is estimated at 16000 bytes per second.
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tools/murmel/audio.h"
#include "tools/murmel/support.h"
#include "tools/murmel/transcript.h"

namespace lumvale::tools {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kDefaultText =
    "This is the stand-in transcript. It has two sentences and a few more words to fill a third segment.";
constexpr std::size_t kMaxFieldValue = 1 << 20;  // plain form fields beyond this are cut

enum class Mode {
  text,
  speech,
  exit_before_ready,
  garbage_ready,
  refuse_gpu,
  error_event,
  stall,
  drop_before_segment,
  split_lines,
  invalid_audio
};

std::optional<Mode> parse_mode(std::string_view name) {
  static const std::pair<std::string_view, Mode> kModes[] = {
      {"text", Mode::text},
      {"speech", Mode::speech},
      {"exit_before_ready", Mode::exit_before_ready},
      {"garbage_ready", Mode::garbage_ready},
      {"refuse_gpu", Mode::refuse_gpu},
      {"error_event", Mode::error_event},
      {"stall", Mode::stall},
      {"drop_before_segment", Mode::drop_before_segment},
      {"split_lines", Mode::split_lines},
      {"invalid_audio", Mode::invalid_audio},
  };
  for (const auto& [n, m] : kModes)
    if (n == name) return m;
  return std::nullopt;
}

struct Config {
  Mode mode = Mode::text;
  std::string text = kDefaultText;
  std::string language = "en";
  double speed = 0;
  bool verbose = false;
};

Config g_config;
fs::path g_scratch;
std::atomic<bool> g_stopping{false};
std::atomic<std::uint64_t> g_upload_number{0};

struct LoadedModel {
  std::string path;
  bool no_gpu = false;
};
std::mutex g_model_mutex;
std::optional<LoadedModel> g_model;

template <typename... Args>
void log_verbose(const char* format, Args... args) {
  if (!g_config.verbose) return;
  std::string line = std::string("murmel: ") + format + "\n";
  std::fprintf(stderr, line.c_str(), args...);
}

[[noreturn]] void shut_down(int code) {
  std::error_code ec;
  if (!g_scratch.empty()) fs::remove_all(g_scratch, ec);
  std::fflush(stdout);
  ::_exit(code);
}

// Waits for a stop signal, or for the parent process to be gone. The daemon's tie to
// its child is process-wide: PR_SET_PDEATHSIG alone would fire when merely the thread
// that started us ends, so its signal only prompts a look at the parent's id.
void watch_for_stop(pid_t parent, sigset_t signals) {
  timespec slice{0, 250'000'000};
  for (;;) {
    int sig = ::sigtimedwait(&signals, nullptr, &slice);
    if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) {
      log_verbose("stopping on signal %d", sig);
      g_stopping = true;
      shut_down(0);
    }
    if (::getppid() != parent) {
      log_verbose("parent process is gone; stopping");
      g_stopping = true;
      shut_down(0);
    }
  }
}

// Sleeps in short slices so that a stop is noticed; false once stopping.
bool sleep_for(std::chrono::milliseconds total) {
  auto until = Clock::now() + total;
  while (!g_stopping) {
    auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(50)));
  }
  return false;
}

void answer_error(httplib::Response& res, int status, std::string_view code, std::string_view message) {
  res.status = status;
  res.set_content(error_body(code, message), "application/json");
  log_verbose("refused with %d %s: %s", status, std::string(code).c_str(), std::string(message).c_str());
}

// ---- model load ----------------------------------------------------------------

void handle_load(const httplib::Request& req, httplib::Response& res) {
  nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
  record_line({{"load", body.is_discarded() ? nlohmann::json(req.body) : body}});
  if (!body.is_object() || !body.contains("path") || !body["path"].is_string()) {
    answer_error(res, 400, "invalid_request", "expected a JSON object with a string \"path\"");
    return;
  }
  bool no_gpu = false;
  if (body.contains("no_gpu")) {
    if (!body["no_gpu"].is_boolean()) {
      answer_error(res, 400, "invalid_request", "\"no_gpu\" must be a boolean");
      return;
    }
    no_gpu = body["no_gpu"].get<bool>();
  }
  std::string path = body["path"].get<std::string>();
  log_verbose("loading model %s (no_gpu=%s)", path.c_str(), no_gpu ? "true" : "false");
  if (g_config.mode == Mode::refuse_gpu && !no_gpu && fault_strikes()) {
    answer_error(res, 500, "gpu_unavailable", "failed to initialise the GPU backend: no usable GPU device found");
    return;
  }
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    answer_error(res, 404, "model_not_found", "model file not found: " + path);
    return;
  }
  {
    std::lock_guard lock(g_model_mutex);
    g_model = LoadedModel{path, no_gpu};
  }
  res.status = 200;
  res.set_content(dump_json({{"status", "loaded"}, {"path", path}, {"backend", no_gpu ? "cpu" : "gpu"}}),
                  "application/json");
}

// ---- transcription ---------------------------------------------------------------

struct FormField {
  std::string name;
  std::string value;
  bool is_file = false;
  std::string filename;
  std::string content_type;
  std::uint64_t size = 0;
};

// Removes the request's scratch files when the request is done with them.
struct ScratchFiles {
  std::vector<fs::path> paths;
  ~ScratchFiles() {
    std::error_code ec;
    for (const fs::path& p : paths) fs::remove(p, ec);
  }
};

struct StreamPlan {
  Mode mode = Mode::text;
  std::vector<TimedSegment> segments;
  std::string text;
  double duration = 0;
};

int percent_of(double audio, double duration) {
  if (duration <= 0) return 100;
  return std::clamp(static_cast<int>(std::floor(100.0 * audio / duration)), 0, 100);
}

// Writes one event line; in split_lines mode in small pieces with pauses between, so
// that the client sees lines cut across chunks.
bool write_line(httplib::DataSink& sink, Mode mode, const std::string& line, const char* ending = "\n") {
  std::string data = line + ending;
  if (mode != Mode::split_lines) return sink.write(data.data(), data.size());
  constexpr std::size_t kPiece = 7;
  for (std::size_t at = 0; at < data.size(); at += kPiece) {
    if (!sink.write(data.data() + at, std::min(kPiece, data.size() - at))) return false;
    if (!sleep_for(std::chrono::milliseconds(2))) return false;
  }
  return true;
}

bool run_stream(const StreamPlan& plan, httplib::DataSink& sink) {
  const Mode mode = plan.mode;
  if (mode == Mode::stall) {
    log_verbose("stalling");
    while (sleep_for(std::chrono::milliseconds(1000))) {
    }
    return false;
  }
  if (!write_line(sink, mode, progress_event(0))) return false;
  if (mode == Mode::error_event) {
    write_line(sink, mode, error_event("failed to process audio: the decoder reported an internal error"));
    sink.done();
    return true;
  }
  if (mode == Mode::drop_before_segment) {
    log_verbose("dropping the connection before the first segment");
    return false;  // the server closes the connection without ending the body
  }
  if (mode == Mode::split_lines) {
    // Lines a reader must pass over: not JSON, blank, white space only, unknown type.
    if (!write_line(sink, mode, "murmel: this line is not an event")) return false;
    if (!write_line(sink, mode, "")) return false;
    if (!write_line(sink, mode, "   ", "\r\n")) return false;
    if (!write_line(sink, mode, R"({"type":"unknown","progress":1})")) return false;
  }

  int last_percent = 0;
  auto send_progress = [&](int percent) {
    if (percent == last_percent) return true;
    last_percent = percent;
    return write_line(sink, mode, progress_event(percent));
  };
  const double speed = g_config.speed;
  const auto started = Clock::now();
  auto audio_now = [&] {
    std::chrono::duration<double> wall = Clock::now() - started;
    return wall.count() * speed;
  };
  // With pacing, waits until `target` seconds of audio are "done", with a progress line
  // at least every 200 ms.
  auto wait_for_audio = [&](double target) {
    if (speed <= 0) return true;
    for (;;) {
      double now = audio_now();
      if (now >= target) return true;
      double left_ms = (target - now) / speed * 1000.0;
      auto step = std::chrono::milliseconds(static_cast<long>(std::ceil(std::min(200.0, left_ms))));
      if (!sleep_for(step)) return false;
      if (!sink.is_writable()) return false;
      // Sent even when the percentage has not moved: a reader counts on steady lines to
      // notice its own stop request and to keep its stall watchdog quiet.
      last_percent = percent_of(std::min(audio_now(), target), plan.duration);
      if (!write_line(sink, mode, progress_event(last_percent))) return false;
    }
  };

  for (std::size_t i = 0; i < plan.segments.size(); ++i) {
    const TimedSegment& seg = plan.segments[i];
    if (!wait_for_audio(seg.end)) return false;
    const char* ending = (mode == Mode::split_lines && i % 2 == 1) ? "\r\n" : "\n";
    if (!write_line(sink, mode, segment_event(seg), ending)) return false;
    if (speed <= 0 && !send_progress(percent_of(seg.end, plan.duration))) return false;
  }
  if (!wait_for_audio(plan.duration)) return false;
  if (!send_progress(100)) return false;
  if (!write_line(sink, mode, result_event(plan.text))) return false;
  sink.done();
  log_verbose("stream finished: %zu segments", plan.segments.size());
  return true;
}

// Decodes the upload far enough to know its duration (and, in speech mode, its words).
// Gives the refusal message when the audio cannot be read.
std::optional<std::string> examine_audio(Mode mode, const fs::path& upload, ScratchFiles& scratch, StreamPlan& plan) {
  std::error_code ec;
  std::uint64_t size = fs::file_size(upload, ec);
  if (ec || size == 0) return std::string("failed to decode audio: the file is empty");
  WavInfo wav;
  WavCheck check = read_wav_info(upload, wav);
  if (check == WavCheck::broken) return std::string("failed to decode audio: malformed or empty WAV data");

  fs::path for_speech = upload;
  if (check == WavCheck::ok) {
    plan.duration = wav.duration_secs;
  } else if (std::optional<std::string> ffmpeg = ffmpeg_program(mode == Mode::speech)) {
    fs::path converted = g_scratch / ("converted-" + std::to_string(g_upload_number++) + ".wav");
    scratch.paths.push_back(converted);
    if (std::optional<std::string> why = convert_to_wav16k(*ffmpeg, upload, converted))
      return "failed to decode audio: " + *why;
    WavInfo conv;
    if (read_wav_info(converted, conv) != WavCheck::ok) return std::string("failed to decode audio: no samples");
    plan.duration = conv.duration_secs;
    for_speech = converted;
    wav = conv;
  } else {
    plan.duration = static_cast<double>(size) / 16000.0;
  }

  if (mode == Mode::speech) {
    if (!wav.is_16k_mono_s16()) {
      fs::path converted = g_scratch / ("speech-" + std::to_string(g_upload_number++) + ".wav");
      scratch.paths.push_back(converted);
      std::string ffmpeg = ffmpeg_program(true).value_or("ffmpeg");
      if (std::optional<std::string> why = convert_to_wav16k(ffmpeg, for_speech, converted))
        return "failed to decode audio: " + *why;
      for_speech = converted;
    }
    std::string error;
    plan.text = recognise_speech(for_speech, error);
    if (!error.empty()) {
      std::fprintf(stderr, "murmel: speech recognition failed: %s\n", error.c_str());
      plan.text.clear();
    }
  }
  return std::nullopt;
}

void handle_transcription(const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& content_reader) {
  if (!req.is_multipart_form_data()) {
    content_reader([](const char*, std::size_t) { return true; });
    answer_error(res, 400, "invalid_request", "expected a multipart/form-data upload");
    return;
  }
  ScratchFiles scratch;
  const fs::path upload = g_scratch / ("upload-" + std::to_string(g_upload_number++));
  scratch.paths.push_back(upload);
  std::FILE* out = nullptr;
  bool have_audio = false;
  bool write_failed = false;
  std::vector<FormField> fields;
  FormField* audio_field = nullptr;

  bool read_ok = content_reader(
      [&](const httplib::MultipartFormData& part) {
        if (out != nullptr) {
          write_failed |= std::fclose(out) != 0;
          out = nullptr;
        }
        FormField field;
        field.name = part.name;
        field.filename = part.filename;
        field.content_type = part.content_type;
        field.is_file = part.name == "file" || !part.filename.empty();
        if (field.is_file) field.value = part.filename;
        fields.push_back(std::move(field));
        if (part.name == "file" && !have_audio) {
          have_audio = true;
          out = std::fopen(upload.c_str(), "wb");
          write_failed |= out == nullptr;
        }
        return true;
      },
      [&](const char* data, std::size_t len) {
        if (fields.empty()) return true;
        FormField& field = fields.back();
        if (field.is_file) {
          field.size += len;
          if (out != nullptr && std::fwrite(data, 1, len, out) != len) write_failed = true;
        } else if (field.value.size() < kMaxFieldValue) {
          field.value.append(data, std::min(len, kMaxFieldValue - field.value.size()));
        }
        return true;
      });
  if (out != nullptr) write_failed |= std::fclose(out) != 0;

  nlohmann::json recorded_fields = nlohmann::json::array();
  for (FormField& f : fields) {
    recorded_fields.push_back({f.name, f.value});
    if (f.name == "file" && audio_field == nullptr) audio_field = &f;
  }
  nlohmann::json recorded = {{"fields", recorded_fields}};
  if (audio_field != nullptr)
    recorded["file"] = {
        {"filename", audio_field->filename}, {"size", audio_field->size}, {"content_type", audio_field->content_type}};
  record_line({{"transcription", recorded}});

  if (!read_ok) {
    answer_error(res, 400, "invalid_request", "malformed multipart body");
    return;
  }
  if (write_failed) {
    answer_error(res, 500, "internal_error", "cannot store the upload");
    return;
  }
  auto field_value = [&](std::string_view name) -> std::optional<std::string> {
    for (const FormField& f : fields)
      if (f.name == name) return f.value;
    return std::nullopt;
  };

  Mode mode = g_config.mode;
  bool transcription_fault = mode == Mode::error_event || mode == Mode::stall || mode == Mode::drop_before_segment ||
                             mode == Mode::split_lines || mode == Mode::invalid_audio;
  if (transcription_fault && !fault_strikes()) mode = Mode::text;
  if (mode != Mode::speech && !transcription_fault) mode = Mode::text;

  {
    std::lock_guard lock(g_model_mutex);
    if (!g_model) {
      answer_error(res, 400, "model_not_loaded", "no model is loaded; POST /v1/models/load first");
      return;
    }
  }
  if (audio_field == nullptr) {
    answer_error(res, 400, "invalid_request", "the form has no \"file\" field");
    return;
  }
  if (field_value("stream") != "true") {
    answer_error(res, 400, "invalid_request", "only streamed transcription is served (stream=true)");
    return;
  }
  log_verbose("transcribing %s (%llu bytes)", audio_field->filename.c_str(),
              static_cast<unsigned long long>(audio_field->size));

  auto plan = std::make_shared<StreamPlan>();
  plan->mode = mode;
  plan->text = g_config.text;
  if (mode == Mode::invalid_audio) {
    answer_error(res, 400, "invalid_audio", "failed to decode audio: unsupported or corrupt data");
    return;
  }
  if (std::optional<std::string> why = examine_audio(mode, upload, scratch, *plan)) {
    answer_error(res, 400, "invalid_audio", *why);
    return;
  }
  plan->segments = split_into_segments(plan->text, plan->duration);

  std::optional<std::string> language = field_value("language");
  if (!language || language->empty() || *language == "auto")
    std::fprintf(stderr, "murmel: auto-detected language: %s (p = 0.97)\n", g_config.language.c_str());

  res.status = 200;
  res.set_chunked_content_provider("application/x-ndjson",
                                   [plan](std::size_t, httplib::DataSink& sink) { return run_stream(*plan, sink); });
}

int usage(const char* message) {
  std::fprintf(stderr, "murmel: %s\nusage: murmel serve --port <port> [-v]\n", message);
  return 2;
}

int run(int argc, char** argv) {
  const pid_t parent = ::getppid();
  // Signals are taken by one watcher thread; every thread started later inherits this
  // mask. A reader that went away must not end us through SIGPIPE.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR2}) sigaddset(&stop_signals, s);
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  ::prctl(PR_SET_PDEATHSIG, SIGUSR2);
  if (::getppid() != parent) return 0;  // the parent ended before the tie was made

  nlohmann::json args = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  record_line({{"argv", args}});
  std::optional<std::string> ffmpeg = env_value("MURMEL_FFMPEG_PATH");
  record_line({{"env", {{"MURMEL_FFMPEG_PATH", ffmpeg ? nlohmann::json(*ffmpeg) : nlohmann::json(nullptr)}}}});
  record_line({{"pid", ::getpid()}});

  int port = -1;
  if (argc < 2 || std::string_view(argv[1]) != "serve") return usage("expected the command \"serve\"");
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-v") {
      g_config.verbose = true;
    } else if (a == "--port" && i + 1 < argc) {
      char* end = nullptr;
      long p = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || p < 0 || p > 65535) return usage("invalid port");
      port = static_cast<int>(p);
    } else {
      return usage("unknown argument");
    }
  }
  if (port < 0) return usage("missing --port");

  if (std::optional<std::string> m = env_value("MURMEL_STANDIN_MODE"); m && !m->empty()) {
    std::optional<Mode> mode = parse_mode(*m);
    if (!mode) {
      std::fprintf(stderr, "murmel: unknown MURMEL_STANDIN_MODE \"%s\"\n", m->c_str());
      return 2;
    }
    g_config.mode = *mode;
  }
  if (std::optional<std::string> t = env_value("MURMEL_STANDIN_TEXT")) g_config.text = *t;
  if (std::optional<std::string> l = env_value("MURMEL_STANDIN_LANGUAGE"); l && !l->empty()) g_config.language = *l;
  if (std::optional<std::string> s = env_value("MURMEL_STANDIN_SPEED"); s && !s->empty()) {
    char* end = nullptr;
    double v = std::strtod(s->c_str(), &end);
    if (*end != '\0' || !std::isfinite(v) || v < 0) {
      std::fprintf(stderr, "murmel: invalid MURMEL_STANDIN_SPEED \"%s\"\n", s->c_str());
      return 2;
    }
    g_config.speed = v;
  }

  if (g_config.mode == Mode::exit_before_ready && fault_strikes()) {
    std::fprintf(stderr, "murmel: failed to initialise the audio backend: device not available\n");
    return 1;
  }

  std::string scratch_template = (fs::temp_directory_path() / "murmel-standin-XXXXXX").string();
  if (::mkdtemp(scratch_template.data()) == nullptr) {
    std::fprintf(stderr, "murmel: cannot create a scratch folder\n");
    return 1;
  }
  g_scratch = scratch_template;
  std::thread(watch_for_stop, parent, stop_signals).detach();

  httplib::Server server;
  server.set_tcp_nodelay(true);
  server.Post("/v1/models/load", handle_load);
  server.Post("/v1/audio/transcriptions", handle_transcription);
  int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) {
    std::fprintf(stderr, "murmel: cannot listen on 127.0.0.1:%d\n", port);
    shut_down(1);
  }

  if (g_config.mode == Mode::garbage_ready && fault_strikes()) {
    std::printf("murmel starting up on port %d\n", bound);
    std::fflush(stdout);
    std::fprintf(stderr, "murmel: warning: the ready line above is not JSON\n");
  } else {
    std::printf("%s\n", dump_json({{"status", "ready"}, {"port", bound}}).c_str());
    std::fflush(stdout);
  }
  log_verbose("serving on 127.0.0.1:%d (pid %d)", bound, static_cast<int>(::getpid()));
  server.listen_after_bind();
  shut_down(0);
}

}  // namespace
}  // namespace lumvale::tools

int main(int argc, char** argv) { return lumvale::tools::run(argc, argv); }
