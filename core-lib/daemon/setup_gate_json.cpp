// The JSON payloads of the workers start.
#include <nlohmann/json.hpp>

#include "core-lib/daemon/setup_gate.h"

namespace lumvale::daemon::detail {

void emit_workers_starting(EventEmitter& emitter) { emitter.emit("daemon-workers-starting", nlohmann::json::object()); }

}  // namespace lumvale::daemon::detail
