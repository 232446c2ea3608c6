#include "core-lib/daemon/status_reading.h"

#include <array>

#include "core/json/document.h"
#include "core/json/reader.h"

namespace lumvale::daemon {
namespace {

using json::Node;
using json::Reader;

// An optional value: absent and null both leave it unset.
template <class T, class Read>
Result<void> read_nullable(const Node& v, std::optional<T>& into, Read&& read) {
  if (v.is_null()) return {};
  LV_ASSIGN_OR_RETURN(into, read(v), "");
  return {};
}

Result<VaultRepoStatus> read_repo(const Reader& r, const Node& n) {
  static constexpr json::FieldSpec kFields[] = {
      json::optional_field("branch"), json::optional_field("remote_url"), json::required("dirty"),
      json::required("ahead"),        json::required("behind"),           json::required("conflicts"),
      json::optional_field("head")};
  auto text = [&r](const Node& v) { return r.read_string(v); };
  VaultRepoStatus repo;
  auto res = r.read_record(
      n, "struct VaultRepoStatus", kFields,
      [&](std::size_t i, const Node& v) -> Result<void> {
        switch (i) {
          case 0:
            return read_nullable(v, repo.branch, text);
          case 1:
            return read_nullable(v, repo.remote_url, text);
          case 2: {
            LV_ASSIGN_OR_RETURN(repo.dirty, r.read_u64(v), "");
            break;
          }
          case 3: {
            LV_ASSIGN_OR_RETURN(repo.ahead, r.read_u64(v), "");
            break;
          }
          case 4: {
            LV_ASSIGN_OR_RETURN(repo.behind, r.read_u64(v), "");
            break;
          }
          case 5: {
            LV_ASSIGN_OR_RETURN(repo.conflicts, r.read_u64(v), "");
            break;
          }
          case 6:
            return read_nullable(v, repo.head, text);
        }
        return {};
      },
      [](std::size_t) {}, /*allow_array=*/false);
  if (!res) return std::unexpected(std::move(res.error()));
  return repo;
}

Result<VaultSyncSnapshot> read_vault_sync(const Reader& r, const Node& n) {
  static constexpr json::FieldSpec kFields[] = {json::required("commit_enabled"),
                                                json::required("push_enabled"),
                                                json::required("repo"),
                                                json::optional_field("last_commit_at"),
                                                json::optional_field("last_push_at"),
                                                json::optional_field("last_pull_at"),
                                                json::optional_field("last_error"),
                                                json::optional_field("kept_by")};
  auto text = [&r](const Node& v) { return r.read_string(v); };
  VaultSyncSnapshot sync;
  auto res = r.read_record(
      n, "struct VaultSyncSnapshot", kFields,
      [&](std::size_t i, const Node& v) -> Result<void> {
        switch (i) {
          case 0: {
            LV_ASSIGN_OR_RETURN(sync.commit_enabled, r.read_bool(v), "");
            break;
          }
          case 1: {
            LV_ASSIGN_OR_RETURN(sync.push_enabled, r.read_bool(v), "");
            break;
          }
          case 2: {
            LV_ASSIGN_OR_RETURN(sync.repo, read_repo(r, v), "");
            break;
          }
          case 3:
            return read_nullable(v, sync.last_commit_at, text);
          case 4:
            return read_nullable(v, sync.last_push_at, text);
          case 5:
            return read_nullable(v, sync.last_pull_at, text);
          case 6:
            return read_nullable(v, sync.last_error, text);
          case 7:
            return read_nullable(v, sync.kept_by, text);
        }
        return {};
      },
      [](std::size_t) {}, /*allow_array=*/false);
  if (!res) return std::unexpected(std::move(res.error()));
  return sync;
}

constexpr std::array<std::string_view, 5> kBackendNames = {"metal", "vulkan", "cpu-build", "cpu-by-config",
                                                           "cpu-fallback"};

}  // namespace

Result<DaemonStatus> parse_daemon_status(std::string_view body) {
  LV_ASSIGN_OR_RETURN(const json::Document doc, json::Document::parse(body), "");
  const Reader r(doc);
  // In field order: the first missing required key is the one reported.
  static constexpr json::FieldSpec kFields[] = {
      json::required("running"),                       // 0
      json::optional_field("vault_sync"),              // 1
      json::required("workers_running"),               // 2
      json::required("worker_names"),                  // 3
      json::required("version"),                       // 4
      json::optional_field("build"),                   // 5
      json::optional_field("git_commit"),              // 6
      json::required("pid"),                           // 7
      json::optional_field("binary_path"),             // 8
      json::optional_field("binary_mtime"),            // 9
      json::required("vlm_circuit_open"),              // 10
      json::optional_field("declined_vault_folder"),   // 11
      json::optional_field("vlm_circuit_reason"),      // 12
      json::optional_field("whisper_backend"),         // 13
      json::optional_field("whisper_backend_reason"),  // 14
      json::required("session_host"),                  // 15
      json::required("agent_harness"),                 // 16
      json::optional_field("vault_path"),              // 17
      json::defaulted("lantrel_warming"),              // 18
      json::optional_field("startup_stage"),           // 19
      json::defaulted("heartbeat_age_secs"),           // 20
      json::defaulted("dispatch_idle"),                // 21
      json::defaulted("transcription_active"),         // 22
      json::defaulted("processing_active"),            // 23
      json::defaulted("pending_items"),                // 24
      json::optional_field("photos_access"),           // 25
  };
  auto text = [&r](const Node& v) { return r.read_string(v); };
  auto backend = [&r](const Node& v) -> Result<WhisperBackend> {
    LV_ASSIGN_OR_RETURN(const std::size_t index, r.read_enum_index(v, kBackendNames), "");
    return static_cast<WhisperBackend>(index);
  };

  DaemonStatus s;
  // The record's own defaults are the daemon's; a reply that leaves these out means
  // false / 0.
  s.lantrel_warming = false;
  s.heartbeat_age_secs = 0;
  s.dispatch_idle = false;
  s.transcription_active = false;
  s.processing_active = false;
  s.pending_items = 0;

  auto res = r.read_record(
      doc.root(), "struct DaemonStatus", kFields,
      [&](std::size_t i, const Node& v) -> Result<void> {
        switch (i) {
          case 0: {
            LV_ASSIGN_OR_RETURN(s.running, r.read_bool(v), "");
            break;
          }
          case 1:
            if (!v.is_null()) {
              LV_ASSIGN_OR_RETURN(s.vault_sync, read_vault_sync(r, v), "");
            }
            break;
          case 2: {
            LV_ASSIGN_OR_RETURN(s.workers_running, r.read_bool(v), "");
            break;
          }
          case 3: {
            LV_ASSIGN_OR_RETURN(s.worker_names, r.read_string_list(v), "");
            break;
          }
          case 4: {
            LV_ASSIGN_OR_RETURN(s.version, r.read_string(v), "");
            break;
          }
          case 5:
            return read_nullable(v, s.build, text);
          case 6:
            return read_nullable(v, s.git_commit, text);
          case 7: {
            LV_ASSIGN_OR_RETURN(s.pid, r.read_u32(v), "");
            break;
          }
          case 8:
            return read_nullable(v, s.binary_path, text);
          case 9:
            return read_nullable(v, s.binary_mtime, [&r](const Node& n) { return r.read_i64(n); });
          case 10: {
            LV_ASSIGN_OR_RETURN(s.vlm_circuit_open, r.read_bool(v), "");
            break;
          }
          case 11:
            return read_nullable(v, s.declined_vault_folder, text);
          case 12:
            return read_nullable(v, s.vlm_circuit_reason, text);
          case 13:
            return read_nullable(v, s.whisper_backend, backend);
          case 14:
            return read_nullable(v, s.whisper_backend_reason, text);
          case 15: {
            LV_ASSIGN_OR_RETURN(s.session_host, r.read_string(v), "");
            break;
          }
          case 16: {
            LV_ASSIGN_OR_RETURN(s.agent_harness, r.read_string(v), "");
            break;
          }
          case 17:
            return read_nullable(v, s.vault_path, text);
          case 18: {
            LV_ASSIGN_OR_RETURN(s.lantrel_warming, r.read_bool(v), "");
            break;
          }
          case 19:
            return read_nullable(v, s.startup_stage, text);
          case 20: {
            LV_ASSIGN_OR_RETURN(s.heartbeat_age_secs, r.read_u64(v), "");
            break;
          }
          case 21: {
            LV_ASSIGN_OR_RETURN(s.dispatch_idle, r.read_bool(v), "");
            break;
          }
          case 22: {
            LV_ASSIGN_OR_RETURN(s.transcription_active, r.read_bool(v), "");
            break;
          }
          case 23: {
            LV_ASSIGN_OR_RETURN(s.processing_active, r.read_bool(v), "");
            break;
          }
          case 24: {
            LV_ASSIGN_OR_RETURN(s.pending_items, r.read_u64(v), "");
            break;
          }
          case 25:
            return read_nullable(v, s.photos_access, text);
        }
        return {};
      },
      [](std::size_t) {}, /*allow_array=*/false);
  if (!res) return std::unexpected(std::move(res.error()));
  return s;
}

}  // namespace lumvale::daemon
