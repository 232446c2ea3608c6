#include "core-lib/integrations/murmel.h"

#include <fmt/format.h>
#include <httplib.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>

#include "core/json/document.h"
#include "core/json/quote.h"
#include "core/json/reader.h"
#include "core/log.h"
#include "core/text/unicode.h"

namespace lumvale::integrations {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::integrations::murmel");
  return l;
}

// Reads the pipe line by line until end of stream or until told to stop, handing each
// line to `on_line`. Lines that are not valid UTF-8 are passed on with replacement
// characters rather than ending the pump, so the engine never blocks on a full pipe.
template <class OnLine>
void pump_lines(int fd, std::string carry, const std::shared_ptr<std::atomic<bool>>& stopping, OnLine on_line) {
  std::string line;
  while (!stopping->load()) {
    auto got = read_line_until(fd, carry, line, Clock::now() + std::chrono::milliseconds(200));
    if (got == LineRead::timeout) continue;
    if (got != LineRead::line) break;
    on_line(line);
  }
  ::close(fd);
}

}  // namespace

// --- protocol records ---

Result<ReadySignal> parse_ready_signal(std::string_view line) {
  LV_ASSIGN_OR_RETURN(auto doc, json::Document::parse(text::trim_white_space(line)), "");
  json::Reader r(doc);
  if (doc.root().kind != json::Kind::object) return std::unexpected(r.invalid_type(doc.root(), "struct ReadySignal"));
  static constexpr json::FieldSpec kFields[] = {json::required("status"), json::required("port")};
  ReadySignal ready;
  LV_RETURN_IF_ERROR(r.read_record(
                         doc.root(), "struct ReadySignal", kFields,
                         [&](std::size_t i, const json::Node& v) -> Result<void> {
                           if (i == 0) {
                             LV_ASSIGN_OR_RETURN(ready.status, r.read_string(v), "");
                           } else {
                             LV_ASSIGN_OR_RETURN(ready.port, r.read_u16(v), "");
                           }
                           return {};
                         },
                         [](std::size_t) {}, /*allow_array=*/false),
                     "");
  return ready;
}

std::string build_load_model_body(std::string_view model_path, bool no_gpu) {
  std::string body = "{";
  if (no_gpu) body += "\"no_gpu\":true,";
  body += "\"path\":" + json::quote(model_path) + "}";
  return body;
}

Result<MurmelEvent> parse_event(std::string_view line) {
  LV_ASSIGN_OR_RETURN(auto doc, json::Document::parse(text::trim_white_space(line)), "");
  json::Reader r(doc);
  const json::Node& root = doc.root();
  if (root.kind != json::Kind::object) return std::unexpected(r.invalid_type(root, "internally tagged enum MurmelEvent"));
  const json::Member* tag = nullptr;
  for (const auto& m : root.members) {
    if (m.key != "type") continue;
    if (tag) return std::unexpected(r.duplicate_field(m, "type"));
    tag = &m;
  }
  if (!tag) return std::unexpected(r.missing_field(root, "type"));
  LV_ASSIGN_OR_RETURN(std::string type, r.read_string(tag->value), "");
  static constexpr std::array<std::string_view, 4> kVariants = {"progress", "segment", "result", "error"};
  auto noop = [](std::size_t) {};

  if (type == "progress") {
    static constexpr json::FieldSpec kFields[] = {json::required("progress")};
    murmel_event::Progress e;
    LV_RETURN_IF_ERROR(r.read_record(
                           root, "struct variant MurmelEvent::Progress", kFields,
                           [&](std::size_t, const json::Node& v) -> Result<void> {
                             LV_ASSIGN_OR_RETURN(e.progress, r.read_i32(v), "");
                             return {};
                           },
                           noop, false),
                       "");
    return e;
  }
  if (type == "segment") {
    static constexpr json::FieldSpec kFields[] = {json::required("start"), json::required("end"),
                                                  json::defaulted("speaker"), json::required("text")};
    murmel_event::Segment e;
    LV_RETURN_IF_ERROR(r.read_record(
                           root, "struct variant MurmelEvent::Segment", kFields,
                           [&](std::size_t i, const json::Node& v) -> Result<void> {
                             switch (i) {
                               case 0: {
                                 LV_ASSIGN_OR_RETURN(e.start, r.read_f64(v), "");
                                 break;
                               }
                               case 1: {
                                 LV_ASSIGN_OR_RETURN(e.end, r.read_f64(v), "");
                                 break;
                               }
                               case 2:
                                 if (!v.is_null()) {
                                   LV_ASSIGN_OR_RETURN(e.speaker, r.read_i32(v), "");
                                 }
                                 break;
                               default: {
                                 LV_ASSIGN_OR_RETURN(e.text, r.read_string(v), "");
                               }
                             }
                             return {};
                           },
                           noop, false),
                       "");
    return e;
  }
  if (type == "result") {
    static constexpr json::FieldSpec kFields[] = {json::required("text")};
    murmel_event::Result e;
    LV_RETURN_IF_ERROR(r.read_record(
                           root, "struct variant MurmelEvent::Result", kFields,
                           [&](std::size_t, const json::Node& v) -> Result<void> {
                             LV_ASSIGN_OR_RETURN(e.text, r.read_string(v), "");
                             return {};
                           },
                           noop, false),
                       "");
    return e;
  }
  if (type == "error") {
    static constexpr json::FieldSpec kFields[] = {json::required("message")};
    murmel_event::Error e;
    LV_RETURN_IF_ERROR(r.read_record(
                           root, "struct variant MurmelEvent::Error", kFields,
                           [&](std::size_t, const json::Node& v) -> Result<void> {
                             LV_ASSIGN_OR_RETURN(e.message, r.read_string(v), "");
                             return {};
                           },
                           noop, false),
                       "");
    return e;
  }
  return std::unexpected(r.unknown_variant(tag->value, type, kVariants));
}

namespace {

void decode_line(std::string_view raw, std::vector<MurmelEvent>& out) {
  std::string text = text::lossy_utf8(raw);
  std::string_view piece = text::trim_white_space(text);
  if (piece.empty()) return;
  auto event = parse_event(piece);
  if (!event) {
    LV_WARN(logger(), "Failed to parse murmel event: {} (line: {})", event.error().display(), piece);
    return;
  }
  out.push_back(std::move(*event));
}

}  // namespace

std::vector<MurmelEvent> EventDecoder::feed(std::string_view chunk) {
  std::vector<MurmelEvent> out;
  carry_.append(chunk);
  std::size_t begin = 0;
  while (true) {
    auto nl = carry_.find('\n', begin);
    if (nl == std::string::npos) break;
    decode_line(std::string_view(carry_).substr(begin, nl - begin), out);
    begin = nl + 1;
  }
  carry_.erase(0, begin);
  return out;
}

std::vector<MurmelEvent> EventDecoder::finish() {
  std::vector<MurmelEvent> out;
  decode_line(carry_, out);
  carry_.clear();
  return out;
}

// --- the engine process ---

std::vector<std::string> engine_arguments(bool verbose) {
  std::vector<std::string> args = {"serve", "--port", "0"};
  if (verbose) args.emplace_back("-v");
  return args;
}

std::string with_stderr_tail(std::string message, std::string_view tail) {
  if (!tail.empty()) message += fmt::format("\n\nmurmel stderr: {}", tail);
  return message;
}

EngineServer::EngineServer(EngineChild child, std::uint16_t port, bool no_gpu)
    : child_(std::move(child)),
      tail_(std::make_shared<StderrTail>()),
      port_(port),
      no_gpu_(no_gpu),
      stopping_(std::make_shared<std::atomic<bool>>(false)) {}

EngineServer::~EngineServer() {
  stopping_->store(true);
  kill_speech_engine_process(child_);
  if (stdout_pump_.joinable()) stdout_pump_.join();
  if (stderr_pump_.joinable()) stderr_pump_.join();
}

std::string EngineServer::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

bool EngineServer::is_alive() {
  std::lock_guard lock(child_mutex_);
  return child_.is_alive();
}

Result<std::unique_ptr<EngineServer>> EngineServer::spawn(const fs::path& program, const SpawnOptions& options) {
  LV_INFO(logger(), "Spawning murmel at {} (no_gpu={}, verbose={})", program.string(), options.no_gpu,
          options.verbose);
  std::vector<std::string> args = {program.string()};
  for (auto& a : engine_arguments(options.verbose)) args.push_back(std::move(a));
  std::map<std::string, std::string> env;
  if (options.ffmpeg) {
    LV_INFO(logger(), "Setting MURMEL_FFMPEG_PATH={}", options.ffmpeg->string());
    env["MURMEL_FFMPEG_PATH"] = options.ffmpeg->string();
  }
  auto spawned = EngineChild::spawn(program, args, env);
  if (!spawned) {
    return fail(fmt::format("Failed to spawn murmel binary at {}: {}", program.string(), spawned.error().message()));
  }
  EngineChild child = std::move(*spawned);

  std::string out_carry, line;
  const auto got = read_line_until(child.stdout_fd(), out_carry, line, Clock::now() + options.ready_timeout);
  std::optional<std::string> failure;
  std::optional<ReadySignal> ready;
  if (got == LineRead::timeout) {
    failure = fmt::format("murmel did not announce its port within {} s; it was stopped",
                          std::chrono::duration<double>(options.ready_timeout).count());
  } else if (got == LineRead::error) {
    failure = fmt::format("Failed to read murmel ready signal: {}", std::strerror(errno));
  } else if (got == LineRead::line && !text::is_valid_utf8(line)) {
    failure = "Failed to read murmel ready signal: stream did not contain valid UTF-8";
  } else {
    if (got == LineRead::eof) line.clear();
    auto parsed = parse_ready_signal(line);
    if (parsed) {
      ready = *parsed;
    } else {
      failure = fmt::format("Failed to parse murmel ready signal: {}", parsed.error().display());
    }
  }
  if (failure) {
    // The engine's first standard-error line usually says why it did not start.
    std::string err_carry, excerpt;
    auto err_got = read_line_until(child.stderr_fd(), err_carry, excerpt, Clock::now() + options.stderr_excerpt_wait);
    kill_speech_engine_process(child);
    if (err_got == LineRead::line) {
      std::string cut = cut_at_char_boundary(excerpt, 4096);
      *failure += fmt::format("\n\nmurmel stderr: {}", text::trim_white_space(text::lossy_utf8(cut)));
    }
    return fail(std::move(*failure));
  }
  LV_INFO(logger(), "Murmel ready on port {}", ready->port);

  int out_fd = child.take_stdout();
  int err_fd = child.take_stderr();
  std::unique_ptr<EngineServer> server(new EngineServer(std::move(child), ready->port, options.no_gpu));
  // The buffered rest of standard output goes to the pump with the descriptor, so
  // nothing the engine wrote after its ready line is lost.
  server->stdout_pump_ = std::thread([fd = out_fd, carry = std::move(out_carry), stopping = server->stopping_] {
    pump_lines(fd, carry, stopping, [](const std::string& l) {
      LV_TRACE(logger(), "murmel stdout: {}", text::trim_white_space(text::lossy_utf8(l)));
    });
  });
  server->stderr_pump_ = std::thread([fd = err_fd, tail = server->tail_, stopping = server->stopping_] {
    pump_lines(fd, std::string(), stopping, [&tail](const std::string& l) {
      std::string text = text::lossy_utf8(l);
      LV_DEBUG(logger(), "murmel stderr: {}", text::trim_white_space(text));
      text += '\n';
      tail->append(text);
    });
  });
  return server;
}

Result<void> EngineServer::request_model_load(std::string_view model_path, std::chrono::milliseconds retry_delay) {
  const std::string body = build_load_model_body(model_path, no_gpu_);
  std::string last_error;
  for (int attempt = 1;; ++attempt) {
    httplib::Client client("127.0.0.1", port_);
    client.set_keep_alive(false);
    client.set_connection_timeout(std::chrono::seconds(10));
    // Loading a large model takes as long as it takes.
    client.set_read_timeout(std::chrono::hours(1));
    client.set_write_timeout(std::chrono::minutes(5));
    auto res = client.Post("/v1/models/load", body, "application/json");
    if (res) {
      if (res->status >= 200 && res->status < 300) {
        LV_INFO(logger(), "Murmel model loaded: {}", model_path);
        return {};
      }
      return fail(fmt::format("Murmel load_model failed: {}", res->body));
    }
    last_error = httplib::to_string(res.error());
    if (attempt >= 3) break;
    if (!is_alive()) return fail(with_stderr_tail("Murmel process died during model loading", stderr_tail()));
    LV_INFO(logger(), "Retrying load_model (attempt {})", attempt + 1);
    std::this_thread::sleep_for(retry_delay * (1 << attempt));
  }
  return fail(with_stderr_tail(
      fmt::format("Failed to send load_model request to murmel after 3 attempts: {}", last_error), stderr_tail()));
}

}  // namespace lumvale::integrations
