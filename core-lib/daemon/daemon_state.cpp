#include "core-lib/daemon/daemon_state.h"

#include "core-lib/utils/atomic_write.h"
#include "core/log.h"
#include "platform/private_temp.h"

namespace lumvale::daemon {
namespace fs = std::filesystem;

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::daemon::state");
  return l;
}

std::mutex g_declined_mutex;
std::optional<std::string> g_declined_vault_folder;

}  // namespace

std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

// --- WakeSignal ---

void WakeSignal::notify() {
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
  }
  cv_.notify_one();
}

bool WakeSignal::wait_for(std::chrono::milliseconds timeout, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, stop, timeout, [&] { return pending_; })) return false;
  pending_ = false;
  return true;
}

bool WakeSignal::wait(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait(lock, stop, [&] { return pending_; })) return false;
  pending_ = false;
  return true;
}

// --- DaemonState ---

DaemonState::DaemonState(std::shared_ptr<EventBus> events_in, std::shared_ptr<EventEmitter> emitter_in,
                         std::string fda_token_in)
    : fda_token(std::move(fda_token_in)),
      events(std::move(events_in)),
      emitter(std::move(emitter_in)),
      local_model_last_used(unix_seconds_now()),
      heartbeat(unix_seconds_now()) {
  LV_ASSERT(events && emitter, "the daemon state needs its event bus");
  recent_completions.write([](std::vector<GpuCompletion>& list) { list.reserve(32); });
}

void DaemonState::set_startup_stage(std::optional<std::string> stage) {
  startup_stage_.set(std::move(stage));
}

std::optional<std::string> DaemonState::startup_stage() const { return startup_stage_.get(); }

std::size_t DaemonState::event_subscriber_count() const { return events->subscriber_count(); }

std::uint64_t DaemonState::heartbeat_age_secs() const {
  const std::uint64_t now = unix_seconds_now();
  const std::uint64_t beat = heartbeat.load();
  return now > beat ? now - beat : 0;
}

std::string make_fda_token() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return std::to_string(nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0);
}

Result<fs::path> write_fda_token(const fs::path& folder, std::string_view token) {
  // The token guards local routes that reach the person's photos and notes: the folder
  // must be this user's alone (a folder another user planted first is refused, not
  // used), and the file is replaced whole, owner-only, so a reader never sees half.
  LV_RETURN_IF_ERROR(platform::ensure_private_folder(folder), "");
  const fs::path target = folder / kFdaTokenFileName;
  LV_RETURN_IF_ERROR(utils::atomic_write(target, token, utils::FileAccess::owner_only), "");
  return target;
}

std::shared_ptr<DaemonState> new_daemon_shared_state(const fs::path& app_temp_folder) {
  auto events = EventBus::create(EventBus::kDefaultCapacity);
  auto emitter = bus_emitter(events);
  install_event_hub(events);  // an earlier hub stays

  std::string token = make_fda_token();
  if (auto written = write_fda_token(app_temp_folder, token)) {
    LV_INFO(logger(), "FDA token written to {}", written->string());
  } else {
    LV_ERROR(logger(), "Failed to write FDA token: {}", written.error().display());
  }
  return std::make_shared<DaemonState>(std::move(events), std::move(emitter), std::move(token));
}

void set_declined_vault_folder(std::string folder) {
  std::lock_guard lock(g_declined_mutex);
  g_declined_vault_folder = std::move(folder);
}

std::optional<std::string> declined_vault_folder() {
  std::lock_guard lock(g_declined_mutex);
  return g_declined_vault_folder;
}

}  // namespace lumvale::daemon
