#include "core-lib/daemon/core_routes.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "core-lib/daemon/daemon_state.h"
#include "core-lib/daemon/event_bus.h"
#include "core-lib/integrations/whisper.h"
#include "core-lib/workers/gpu_scheduler.h"
#include "core-lib/services/config_service.h"
#include "core/log.h"
#include "core/text/unicode.h"
#include "platform/known_folders.h"

namespace lumvale::daemon {

namespace {

using Clock = std::chrono::steady_clock;

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::daemon::server");
  return l;
}

// A reply slower than this gets a warning that shows which step it waited in.
constexpr std::chrono::milliseconds kSlowStatus{2000};

// The terminal-multiplexer host agent sessions run in on this platform.
constexpr std::string_view kSessionHost = "termwick";

constexpr std::uint64_t kStallSeconds = 600;

// What the replies say about the process itself. None of it changes while the process
// runs, so it is read once, at first use, rather than on every request (the link read
// and the Info.plist read were most of a /status reply's cost). The executable's
// modification time belongs with its path: both describe the image this process
// started from, so a binary replaced on disk later does not pass for the running one.
struct ProcessFacts {
  std::optional<std::string> binary_path;
  std::optional<std::int64_t> binary_mtime;
  std::string version;
  std::optional<std::string> build;
};

ProcessFacts read_process_facts() {
  ProcessFacts facts;
  facts.version = LV_VERSION;
  const auto exe = platform::current_executable();
  if (!exe) return facts;
  facts.binary_path = text::path_text(*exe);
  struct stat info {};
  if (::stat(exe->c_str(), &info) == 0 && info.st_mtime >= 0)
    facts.binary_mtime = static_cast<std::int64_t>(info.st_mtime);

  // The Info.plist of an app bundle: one folder above the executable's folder.
  std::ifstream in(exe->parent_path().parent_path() / "Info.plist", std::ios::binary);
  if (!in) return facts;
  const std::string plist((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (auto v = plist_string_value(plist, "CFBundleShortVersionString")) facts.version = std::move(*v);
  facts.build = plist_string_value(plist, "CFBundleVersion");
  return facts;
}

const ProcessFacts& process_facts() {
  static const ProcessFacts facts = read_process_facts();
  return facts;
}

// The length of the GPU scheduler's queue; 0 while no scheduler is installed (HTTP-only
// mode, or before the workers start).
std::uint64_t pending_gpu_items(const DaemonState& state) {
  return state.gpu_scheduler.read([](const std::shared_ptr<workers::GpuSchedulerHandle>& scheduler) {
    return scheduler ? scheduler->queue_stats().queue_size : std::uint64_t{0};
  });
}

// Where the speech engine runs; none while there is no speech service, or its engine
// slot is busy (the reply never waits for the engine).
std::optional<WhisperBackend> speech_backend(const DaemonState& state) {
  return integrations::current_whisper_backend(state.transcription_service.get().get());
}

std::string agent_harness_text(const config::AppConfig* config) {
  if (config && config->agent_harness == config::AgentHarnessKind::codex) return "codex";
  return "claude-code";
}

struct StepTimer {
  Clock::time_point start = Clock::now();
  std::vector<std::pair<std::string_view, Clock::duration>> steps;

  void record(std::string_view label) { steps.emplace_back(label, Clock::now() - start); }
};

double seconds_of(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void warn_if_slow(const StepTimer& timer) {
  const auto total = Clock::now() - timer.start;
  if (total <= kSlowStatus) return;
  std::string steps;
  for (const auto& [label, at] : timer.steps) {
    if (!steps.empty()) steps += ", ";
    steps += fmt::format("{} {:.1f}s", label, seconds_of(at));
  }
  LV_WARN(logger(), "/status took {:.1f}s; cumulative after each step: {}", seconds_of(total), steps);
}

}  // namespace

std::optional<std::string> plist_string_value(std::string_view plist, std::string_view key) {
  const std::string key_tag = fmt::format("<key>{}</key>", key);
  auto at = plist.find(key_tag);
  if (at == std::string_view::npos) return std::nullopt;
  constexpr std::string_view kOpen = "<string>";
  constexpr std::string_view kClose = "</string>";
  auto open = plist.find(kOpen, at + key_tag.size());
  if (open == std::string_view::npos) return std::nullopt;
  open += kOpen.size();
  auto close = plist.find(kClose, open);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(plist.substr(open, close - open));
}

const std::string& daemon_version_text() { return process_facts().version; }

const std::optional<std::string>& daemon_build_text() { return process_facts().build; }

std::optional<std::string> daemon_git_commit() {
#ifdef LV_GIT_COMMIT
  return std::string(LV_GIT_COMMIT);
#else
  return std::nullopt;
#endif
}

bool gpu_loop_stalled(std::uint64_t heartbeat_age_secs, std::uint64_t pending_items, bool transcription_active) {
  return heartbeat_age_secs > kStallSeconds && pending_items != 0 && !transcription_active;
}

DaemonStatus collect_daemon_status(const DaemonState& state) {
  StepTimer timer;
  DaemonStatus s;

  // Locks are taken one after the other, each only for its copy.
  s.worker_names = state.worker_names.get();

  const ProcessFacts& facts = process_facts();
  s.binary_path = facts.binary_path;
  s.binary_mtime = facts.binary_mtime;

  s.vlm_circuit_open = state.vlm_circuit_open.load();
  // The reason is only meaningful while the breaker is open; a closed breaker may
  // still hold the last one.
  if (s.vlm_circuit_open) s.vlm_circuit_reason = state.vlm_circuit_reason.get();
  s.lantrel_warming = state.lantrel_warming.load();
  timer.record("worker_names");

  timer.record("gpu_scheduler lock");
  s.pending_items = pending_gpu_items(state);
  timer.record("scheduler queue");

  s.transcription_active = state.transcription_active->load();
  s.heartbeat_age_secs = state.heartbeat_age_secs();
  s.dispatch_idle = s.pending_items == 0 && !s.transcription_active;
  s.processing_active = s.transcription_active || s.pending_items != 0;

  s.startup_stage = state.startup_stage();
  timer.record("startup_stage lock");

  s.whisper_backend = speech_backend(state);
  timer.record("transcription service");
  warn_if_slow(timer);

  s.whisper_backend_reason = integrations::backend_reason_text(s.whisper_backend);

  // No vault sync worker publishes a snapshot yet: the member stays out.
  s.workers_running = state.workers_running.load();
  s.version = facts.version;
  s.build = facts.build;
  s.git_commit = daemon_git_commit();
  s.pid = static_cast<std::uint32_t>(::getpid());
  s.declined_vault_folder = declined_vault_folder();

  s.session_host = std::string(kSessionHost);
  // One shared snapshot of the configuration serves both of its members; an unreadable
  // file costs only those.
  const auto config = services::load_app_config_snapshot();
  s.agent_harness = agent_harness_text(config ? config->get() : nullptr);
  if (config) s.vault_path = (*config)->lumvale_path;
  // Photo-library access is a macOS matter; nothing sets it here.
  s.running = true;
  return s;
}

Reply status_route(RequestContext& ctx) { return Reply::json(200, daemon_status_json(collect_daemon_status(*ctx.state()))); }

Reply health_route(RequestContext& ctx) {
  const DaemonState& state = *ctx.state();
  const std::uint64_t age = state.heartbeat_age_secs();
  const bool transcribing = state.transcription_active->load();
  const std::uint64_t pending = pending_gpu_items(state);

  // A generic object: its members come out sorted by name.
  nlohmann::json out = nlohmann::json::object();
  out["status"] = gpu_loop_stalled(age, pending, transcribing) ? "stalled" : "ok";
  const auto& build = daemon_build_text();
  out["build"] = build ? nlohmann::json(*build) : nlohmann::json(nullptr);
  out["version"] = daemon_version_text();
  auto commit = daemon_git_commit();
  out["git_commit"] = commit ? nlohmann::json(*commit) : nlohmann::json(nullptr);
  out["heartbeat_age_secs"] = age;
  out["pending_items"] = pending;
  out["transcription_active"] = transcribing;
  return Reply::json(200, out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void stream_bus_events(Subscriber& subscriber, EventStreamWriter& out, std::chrono::milliseconds ping_interval) {
  // The keep-alive counts from the last write of any kind, not from the last event.
  auto ping_at = Clock::now() + ping_interval;
  while (true) {
    const auto now = Clock::now();
    if (now >= ping_at) {
      if (!out.send_comment("ping")) return;
      ping_at = Clock::now() + ping_interval;
      continue;
    }
    auto message = subscriber.next(std::chrono::ceil<std::chrono::milliseconds>(ping_at - now));
    if (!message) continue;
    bool open = true;
    if (const auto* event = std::get_if<DaemonEvent>(&*message)) {
      open = out.send(event->event, daemon_event_json(*event));
    } else {
      open = out.send_comment(fmt::format("missed {} events", std::get<MissedEvents>(*message).count));
    }
    if (!open) return;
    ping_at = Clock::now() + ping_interval;
  }
}

namespace {

// /progress as the transport drives it: no thread waits on the bus; the bus wakes the
// transport when an event is stored, and each poll writes what the subscription holds
// (the same bytes stream_bus_events writes) or the keep-alive once it is due.
class BusEventSource final : public EventStreamSource {
 public:
  BusEventSource(std::shared_ptr<EventBus> bus, Subscriber subscriber, std::chrono::milliseconds ping_interval)
      : bus_(std::move(bus)), subscriber_(std::move(subscriber)), ping_interval_(ping_interval) {}
  ~BusEventSource() override { close(); }

  void start(std::function<void()> wake) override {
    ping_at_ = Clock::now() + ping_interval_;
    watcher_ = bus_->add_send_watcher(std::move(wake));
  }

  TimePoint poll(EventStreamWriter& out) override {
    // The keep-alive counts from the last write of any kind, not from the last event.
    while (auto message = subscriber_.try_next()) {
      bool open = true;
      if (const auto* event = std::get_if<DaemonEvent>(&*message)) {
        open = out.send(event->event, daemon_event_json(*event));
      } else {
        open = out.send_comment(fmt::format("missed {} events", std::get<MissedEvents>(*message).count));
      }
      if (!open) return ping_at_;
      ping_at_ = Clock::now() + ping_interval_;
    }
    if (Clock::now() >= ping_at_) {
      if (!out.send_comment("ping")) return ping_at_;
      ping_at_ = Clock::now() + ping_interval_;
    }
    return ping_at_;
  }

  // The client is gone: it stops counting as a subscriber now.
  void close() override {
    if (watcher_) bus_->remove_send_watcher(*std::exchange(watcher_, std::nullopt));
    subscriber_.reset();
  }

 private:
  std::shared_ptr<EventBus> bus_;
  Subscriber subscriber_;
  std::chrono::milliseconds ping_interval_;
  TimePoint ping_at_{};
  std::optional<std::uint64_t> watcher_;
};

}  // namespace

Handler make_progress_route(std::chrono::milliseconds ping_interval) {
  return [ping_interval](RequestContext& ctx) -> Reply {
    // Subscribed here, before the reply goes out, so the stream holds every event sent
    // after the request arrived.
    const std::shared_ptr<EventBus>& bus = ctx.state()->events;
    return Reply::events(std::make_shared<BusEventSource>(bus, bus->subscribe(), ping_interval));
  };
}

Reply progress_route(RequestContext& ctx) {
  static const Handler handler = make_progress_route(kProgressPingInterval);
  return handler(ctx);
}

}  // namespace lumvale::daemon
