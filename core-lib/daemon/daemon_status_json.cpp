// The JSON form of the /status reply. ordered_json keeps insertion order, so the
// order of the statements below is the order of the members on the wire.
#include <nlohmann/json.hpp>

#include "core-lib/daemon/daemon_status.h"

namespace lumvale::daemon {

namespace {

using ojson = nlohmann::ordered_json;

ojson text_or_null(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return *value;
}

ojson repo_status_json(const VaultRepoStatus& repo) {
  ojson out = ojson::object();
  out["branch"] = text_or_null(repo.branch);
  out["remote_url"] = text_or_null(repo.remote_url);
  out["dirty"] = repo.dirty;
  out["ahead"] = repo.ahead;
  out["behind"] = repo.behind;
  out["conflicts"] = repo.conflicts;
  out["head"] = text_or_null(repo.head);
  return out;
}

}  // namespace

nlohmann::ordered_json vault_sync_snapshot_json(const VaultSyncSnapshot& snapshot) {
  ojson out = ojson::object();
  out["commit_enabled"] = snapshot.commit_enabled;
  out["push_enabled"] = snapshot.push_enabled;
  out["repo"] = repo_status_json(snapshot.repo);
  out["last_commit_at"] = text_or_null(snapshot.last_commit_at);
  out["last_push_at"] = text_or_null(snapshot.last_push_at);
  out["last_pull_at"] = text_or_null(snapshot.last_pull_at);
  out["last_error"] = text_or_null(snapshot.last_error);
  if (snapshot.kept_by) out["kept_by"] = *snapshot.kept_by;
  return out;
}

std::string daemon_status_json(const DaemonStatus& s) {
  ojson out = ojson::object();
  out["running"] = s.running;
  if (s.vault_sync) out["vault_sync"] = vault_sync_snapshot_json(*s.vault_sync);
  out["workers_running"] = s.workers_running;
  out["worker_names"] = s.worker_names;
  out["version"] = s.version;
  out["build"] = text_or_null(s.build);
  out["git_commit"] = text_or_null(s.git_commit);
  out["pid"] = s.pid;
  if (s.binary_path) out["binary_path"] = *s.binary_path;
  if (s.binary_mtime) out["binary_mtime"] = *s.binary_mtime;
  out["vlm_circuit_open"] = s.vlm_circuit_open;
  if (s.declined_vault_folder) out["declined_vault_folder"] = *s.declined_vault_folder;
  if (s.vlm_circuit_reason) out["vlm_circuit_reason"] = *s.vlm_circuit_reason;
  if (s.whisper_backend) out["whisper_backend"] = integrations::whisper_backend_word(*s.whisper_backend);
  if (s.whisper_backend_reason) out["whisper_backend_reason"] = *s.whisper_backend_reason;
  out["session_host"] = s.session_host;
  out["agent_harness"] = s.agent_harness;
  if (s.vault_path) out["vault_path"] = *s.vault_path;
  out["lantrel_warming"] = s.lantrel_warming;
  if (s.startup_stage) out["startup_stage"] = *s.startup_stage;
  out["heartbeat_age_secs"] = s.heartbeat_age_secs;
  out["dispatch_idle"] = s.dispatch_idle;
  out["transcription_active"] = s.transcription_active;
  out["processing_active"] = s.processing_active;
  out["pending_items"] = s.pending_items;
  if (s.photos_access) out["photos_access"] = *s.photos_access;
  // Texts from the config file or the folder names may hold broken UTF-8; the reply
  // still goes out rather than failing the whole status.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace lumvale::daemon
