// Reading the body of a daemon's GET /status reply on the client side. Strict about
// what it knows, tolerant of what it does not: unknown keys are skipped (a newer
// daemon stays readable), while a missing required key, a known key given twice, a
// value of the wrong kind or out of range, or anything after the object makes the
// whole reply unreadable. No partly read record is ever returned.
#pragma once

#include <string_view>

#include "core-lib/daemon/daemon_status.h"
#include "core/error.h"

namespace lumvale::daemon {

// The whole reply body (UTF-8 JSON) as a DaemonStatus. Required: `running`,
// `workers_running`, `worker_names`, `version`, `pid`, `vlm_circuit_open`,
// `session_host`, `agent_harness`. Optional texts (and `vault_sync`, `binary_mtime`,
// `whisper_backend`) accept null and absence alike. `lantrel_warming`,
// `dispatch_idle`, `transcription_active`, `processing_active` fall back to false and
// `heartbeat_age_secs`, `pending_items` to 0 when absent, but refuse null. The error
// names the first fault and where reading stopped; callers only need to know that it
// failed.
Result<DaemonStatus> parse_daemon_status(std::string_view body);

}  // namespace lumvale::daemon
