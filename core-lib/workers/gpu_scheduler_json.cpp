// The JSON forms of the queue's records. ordered_json keeps the records' field order.
#include <nlohmann/json.hpp>

#include "core-lib/daemon/daemon_state.h"
#include "core-lib/workers/gpu_scheduler.h"

namespace lumvale::workers {

namespace {

using ojson = nlohmann::ordered_json;

ojson text_or_null(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return *value;
}

}  // namespace

std::string queue_snapshot_item_json(const QueueSnapshotItem& item) {
  ojson out = ojson::object();
  out["asset_path"] = item.asset_path;
  out["work_type"] = item.work_type;
  out["priority"] = item.priority;
  out["enqueued_at_ago_ms"] = item.enqueued_at_ago_ms;
  out["model_name"] = item.model_name;
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string gpu_completion_json(const daemon::GpuCompletion& completion) {
  ojson out = ojson::object();
  out["work_type"] = completion.work_type;
  out["model_name"] = completion.model_name;
  out["asset_path"] = completion.asset_path;
  out["completed_at"] = completion.completed_at;
  out["wall_ms"] = completion.wall_ms;
  out["outcome"] = completion.outcome;
  out["reason"] = text_or_null(completion.reason);
  out["preview"] = text_or_null(completion.preview);
  out["photo_uuid"] = text_or_null(completion.photo_uuid);
  out["media_type"] = text_or_null(completion.media_type);
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace lumvale::workers
