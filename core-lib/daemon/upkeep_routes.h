// The daemon's upkeep routes: switching the reported workers flag, starting a full
// index rebuild or entity generation in the background, counting the items whose
// processing failed, closing the caption circuit breaker again, and starting the
// vault's data clean-ups one run at a time.
//
// Long jobs run on a detached thread of their own and answer at once; how a job went
// is told only by its events on the bus. Such a thread holds the shared state and the
// open index by shared_ptr and takes no slot lock across its work or its events: it
// copies the index handle out of the registry slot and lets go of the slot at once.
//
// Replies are JSON objects with their members sorted by name; a refusal is `ok` false
// with an `error` text. Handlers are exported, not rows: the route table adds them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core-lib/daemon/router.h"

namespace lumvale::services {
struct EntityGenerationResult;
}

namespace lumvale::daemon {

struct DaemonState;
class EventEmitter;

// POST /process/start and POST /process/stop: set or clear `workers_running` and
// raise "daemon-workers-starting" / "daemon-workers-stopping" with {}. They switch
// the reported flag only; no worker is started or stopped. Of two requests at once,
// only the one that changed the flag raises the event. The body is not read.
Reply process_start_route(RequestContext& ctx);
Reply process_stop_route(RequestContext& ctx);

// POST /index/rebuild: starts `run_index_rebuild` detached and replies
// {"message":"Index rebuild started","ok":true}.
Reply index_rebuild_route(RequestContext& ctx);

// POST /generate-entities: starts `run_entity_generation_task` detached and replies
// {"message":"Entity generation started","ok":true}.
Reply generate_entities_route(RequestContext& ctx);

// GET /retry-counts: failed recordings (`audio`) and failed pictures (`visual`) of the
// current identity, or `ok` false with "Registry index unavailable" or the failing
// count's own message. Always status 200.
Reply retry_counts_route(RequestContext& ctx);

// POST /vlm/resume: closes the caption circuit breaker and forgets its reason;
// {"ok":true,"was_open":<bool>}. Only the request that found it open raises
// "vlm-circuit-reset" {}.
Reply vlm_resume_route(RequestContext& ctx);

// POST /photos/rescan: wakes the media watcher for a look through the folders now and
// answers at once {"ok":true,"scans":"folders","started":true}, whether or not a watcher
// runs.
Reply photos_rescan_route(RequestContext& ctx);

// The rebuild job, on the calling thread: "index-rebuild-started", then
// "index-rebuild-error" {"error"} ("Index not initialized" without an open index), or
// "index-rebuild-progress" {"message":"Waiting for index lock…","progress_percent":0},
// the build's own progress events, and "index-rebuild-complete" {"total_items"}. The
// full build is the guarded one: while another full build of the same index runs, this
// one only counts the items and completes with that count.
void run_index_rebuild(const std::shared_ptr<DaemonState>& state);

// The entity generation job, on the calling thread: "entity-generation-started", then
// "entity-generation-error" {"error"} (the configuration's load error, "No active
// identity", "Index not initialized", or the generator's error) or
// "entity-generation-complete" with the five counts. This edition generates nothing:
// a run with everything in place completes with five zeros.
void run_entity_generation_task(const std::shared_ptr<DaemonState>& state);

// --- data clean-ups started over HTTP, one run at a time per clean-up ---

struct MigrationUpkeep {
  std::string_view id;              // the run lock's key, shared with start-up runs
  std::string_view name;            // "Cloud ID dedup": the refusal reads "<name> already running"
  std::string_view started;         // the reply's `message`
  std::string_view progress_event;  // raised {"done":true,"message"} when the run itself breaks
};

inline constexpr MigrationUpkeep kCloudIdBackfill{"cloud-id-backfill", "Cloud ID backfill",
                                                  "Cloud ID backfill started", "cloud-id-backfill-progress"};
inline constexpr MigrationUpkeep kCloudIdDedup{"cloud-id-dedup", "Cloud ID dedup", "Cloud ID dedup started",
                                               "cloud-id-dedup-progress"};
inline constexpr MigrationUpkeep kCloudIdRename{"cloud-id-rename", "Cloud ID rename",
                                                "Cloud ID rename started", "cloud-id-rename-progress"};
inline constexpr MigrationUpkeep kVoiceMemoDedup{"voice-memo-dedup", "Voice memo dedup",
                                                 "Voice memo dedup started", "voice-memo-dedup-progress"};
inline constexpr MigrationUpkeep kVoiceMemoTitleBackfill{
    "voice-memo-title-backfill", "Voice memo title backfill", "Voice memo title backfill started",
    "voice-memo-title-backfill-progress"};

// The clean-up itself: opens what it needs, works, and raises its progress events
// (the last with `done` true) through the emitter.
using MigrationRun = std::function<void(EventEmitter&)>;

// The handler body of a clean-up route. Most of these clean-ups delete or rename the
// person's files, and two runs of one over the same files would undo each other: while
// a run of `upkeep` started here is going, a request is refused with 409
// {"error":"<name> already running","ok":false} and nothing starts. Otherwise the run
// starts on a detached thread (it also waits for a run of the same id that start-up
// holds) and the reply is 200 {"message":<started>,"ok":true}. The body is not read.
// A run that throws raises `progress_event` {"done":true,"message":<what>} itself.
Reply start_migration_upkeep(RequestContext& ctx, const MigrationUpkeep& upkeep, MigrationRun run);

// Whether a run of `id` started by `start_migration_upkeep` is still going.
bool migration_upkeep_running(std::string_view id);

namespace detail {
// JSON texts and payloads (upkeep_routes_json.cpp).
std::string message_reply(std::string_view message);  // {"message","ok":true}
std::string refusal_reply(std::string_view error);    // {"error","ok":false}
std::string vlm_resume_reply(bool was_open);
std::string photos_rescan_reply();
std::string retry_counts_reply(std::uint64_t audio, std::uint64_t visual);
void emit_empty(EventEmitter& emitter, std::string_view event);
void emit_error(EventEmitter& emitter, std::string_view event, std::string_view error);
void emit_rebuild_waiting(EventEmitter& emitter);
void emit_rebuild_complete(EventEmitter& emitter, std::uint64_t total_items);
void emit_entity_generation_complete(EventEmitter& emitter, const services::EntityGenerationResult& result);
void emit_migration_broken(EventEmitter& emitter, std::string_view event, std::string_view message);
}  // namespace detail

}  // namespace lumvale::daemon
