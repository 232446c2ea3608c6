// The event payloads of the GPU scheduler loop. They go out as nlohmann::json, whose
// objects keep their members sorted by name.
#include <nlohmann/json.hpp>

#include "core-lib/daemon/daemon_state.h"
#include "core-lib/daemon/event_bus.h"
#include "core-lib/workers/gpu_scheduler_loop.h"
#include "core/text/unicode.h"

namespace lumvale::workers {

void emit_whisper_failure_status(daemon::EventEmitter* emitter, const std::filesystem::path& path,
                                 const WhisperFailureStatus& status) {
  if (!emitter) return;
  std::string shown = text::path_text(path);
  nlohmann::json payload = nlohmann::json::object();
  payload["file_path"] = shown;
  payload["status"] = status.status;
  payload["audio_status"] = status.audio_status;
  payload["visual_status"] = nullptr;
  payload["item_type"] = path_has_component(shown, "voice") ? "voice_memo" : "video";
  payload["detail"] = status.detail;
  emitter->emit("asset-status-updated", payload);
}

void emit_asset_status_update(daemon::EventEmitter* emitter, const std::shared_ptr<const nlohmann::json>& update) {
  if (!emitter) return;
  if (update) emitter->emit("asset-status-updated", *update);
  else emitter->emit("asset-status-updated", nlohmann::json(nullptr));
}

void emit_timeline_updated(daemon::EventEmitter* emitter) {
  if (!emitter) return;
  emitter->emit("timeline-updated", nlohmann::json::object());
}

void emit_gpu_completed(daemon::EventEmitter* emitter, const daemon::GpuCompletion& completion) {
  if (!emitter) return;
  nlohmann::json payload = nlohmann::json::object();
  payload["work_type"] = completion.work_type;
  payload["asset_path"] = completion.asset_path;
  payload["wall_ms"] = completion.wall_ms;
  payload["outcome"] = completion.outcome;
  payload["reason"] = completion.reason ? nlohmann::json(*completion.reason) : nlohmann::json(nullptr);
  emitter->emit("gpu-scheduler-completed", payload);
}

}  // namespace lumvale::workers
