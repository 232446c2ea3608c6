// The reply record of GET /status: what a running daemon is (process, build,
// executable) and what it is doing (start-up stage, workers, speech engine, caption
// circuit, pending GPU work, vault sync). Written as one compact JSON object whose
// members keep the record's order; optional members without a value are left out,
// except `build` and `git_commit`, which are written as null.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core-lib/integrations/whisper_backend.h"

namespace lumvale::daemon {

using integrations::WhisperBackend;

// The git state of the vault repository.
struct VaultRepoStatus {
  std::optional<std::string> branch;      // null when none
  std::optional<std::string> remote_url;  // null when none
  std::uint64_t dirty = 0;
  std::uint64_t ahead = 0;
  std::uint64_t behind = 0;
  std::uint64_t conflicts = 0;
  std::optional<std::string> head;  // null when none
};

// The vault-sync worker's last published state.
struct VaultSyncSnapshot {
  bool commit_enabled = false;
  bool push_enabled = false;
  VaultRepoStatus repo;
  std::optional<std::string> last_commit_at;  // null when none
  std::optional<std::string> last_push_at;    // null when none
  std::optional<std::string> last_pull_at;    // null when none
  std::optional<std::string> last_error;      // null when none
  std::optional<std::string> kept_by;         // left out when none
};

// Members in reply order. "left out" members are optional and disappear from the JSON
// when empty; "null" members are written as null when empty.
struct DaemonStatus {
  bool running = true;
  std::optional<VaultSyncSnapshot> vault_sync;  // left out
  bool workers_running = false;
  std::vector<std::string> worker_names;
  std::string version;
  std::optional<std::string> build;       // null
  std::optional<std::string> git_commit;  // null
  std::uint32_t pid = 0;
  std::optional<std::string> binary_path;   // left out
  std::optional<std::int64_t> binary_mtime;  // left out; Unix seconds
  bool vlm_circuit_open = false;
  std::optional<std::string> declined_vault_folder;  // left out
  std::optional<std::string> vlm_circuit_reason;     // left out
  std::optional<WhisperBackend> whisper_backend;     // left out
  std::optional<std::string> whisper_backend_reason;  // left out
  std::string session_host;
  std::string agent_harness;
  std::optional<std::string> vault_path;  // left out
  bool lantrel_warming = false;
  std::optional<std::string> startup_stage;  // left out
  std::uint64_t heartbeat_age_secs = 0;
  bool dispatch_idle = true;
  bool transcription_active = false;
  bool processing_active = false;
  std::uint64_t pending_items = 0;
  std::optional<std::string> photos_access;  // left out
};

// The snapshot as a JSON value with its members in record order (`kept_by` left out
// when none). A caller that folds it into a generic JSON value gets them sorted.
nlohmann::ordered_json vault_sync_snapshot_json(const VaultSyncSnapshot& snapshot);

// The reply body: compact JSON, members in record order. Text that is not valid
// UTF-8 is written with U+FFFD in place of the broken bytes.
std::string daemon_status_json(const DaemonStatus& status);

}  // namespace lumvale::daemon
