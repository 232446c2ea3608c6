#include "core-lib/daemon/upkeep_routes.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "core-lib/daemon/daemon_state.h"
#include "core-lib/daemon/event_bus.h"
#include "core-lib/daemon/registry_step.h"
#include "core-lib/daemon/startup_table.h"
#include "core-lib/services/config_service.h"
#include "core-lib/services/registry_entity_generation.h"
#include "core-lib/services/registry_index.h"
#include "core-lib/services/registry_queues.h"
#include "core-lib/workers/media_watcher.h"
#include "core/log.h"

namespace lumvale::daemon {
namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::daemon::server");
  return l;
}

// Runs `job` on a thread of its own that nobody joins. The job must catch what it can
// report; anything that still escapes is logged here so it never ends the daemon.
template <class Job>
void spawn_detached(std::string_view name, Job job) {
  std::thread([name, job = std::move(job)]() mutable {
    try {
      job();
    } catch (const std::exception& e) {
      LV_ERROR(logger(), "{} ended abnormally: {}", name, e.what());
    } catch (...) {
      LV_ERROR(logger(), "{} ended abnormally", name);
    }
  }).detach();
}

std::string exception_text(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// --- clean-up runs started from the routes ---

std::mutex& claims_mutex() {
  static std::mutex m;
  return m;
}
std::set<std::string, std::less<>>& claims() {
  static std::set<std::string, std::less<>> s;
  return s;
}

bool claim_migration(std::string_view id) {
  std::lock_guard lock(claims_mutex());
  return claims().emplace(id).second;
}

void release_migration(std::string_view id) {
  std::lock_guard lock(claims_mutex());
  if (auto it = claims().find(id); it != claims().end()) claims().erase(it);
}

}  // namespace

Reply process_start_route(RequestContext& ctx) {
  DaemonState& state = *ctx.state();
  bool expected = false;
  if (!state.workers_running.compare_exchange_strong(expected, true))
    return Reply::json(200, detail::refusal_reply("Workers already running"));
  detail::emit_empty(*state.emitter, "daemon-workers-starting");
  return Reply::json(200, detail::message_reply("Workers starting"));
}

Reply process_stop_route(RequestContext& ctx) {
  DaemonState& state = *ctx.state();
  bool expected = true;
  if (!state.workers_running.compare_exchange_strong(expected, false))
    return Reply::json(200, detail::refusal_reply("Workers not running"));
  detail::emit_empty(*state.emitter, "daemon-workers-stopping");
  return Reply::json(200, detail::message_reply("Workers stopping"));
}

void run_index_rebuild(const std::shared_ptr<DaemonState>& state) {
  const std::shared_ptr<EventEmitter> emitter = state->emitter;
  detail::emit_empty(*emitter, "index-rebuild-started");
  // The handle is copied out of the slot: the shared_ptr keeps the index open for the
  // whole job, and the slot is free for the registry step meanwhile.
  const std::shared_ptr<services::RegistryIndex> index = state->registry.get();
  if (!index) {
    detail::emit_error(*emitter, "index-rebuild-error", "Index not initialized");
    return;
  }
  detail::emit_rebuild_waiting(*emitter);

  // A build that throws is a failure like one that returns an error: the mark it took
  // is cleared by the build itself on the way out.
  auto build = [&]() -> Result<std::uint64_t> {
    try {
      return guarded_full_build(*index, report_rebuild_progress(emitter));
    } catch (...) {
      return fail(exception_text(std::current_exception()));
    }
  };
  const Result<std::uint64_t> built = build();
  if (!built) {
    detail::emit_error(*emitter, "index-rebuild-error", built.error().outer());
    return;
  }
  if (auto reset = services::reset_stale_processing_items(*index); !reset)
    LV_WARN(logger(), "Failed to reset stale processing entries after rebuild: {}", reset.error().display());
  detail::emit_rebuild_complete(*emitter, *built);
}

Reply index_rebuild_route(RequestContext& ctx) {
  spawn_detached("index rebuild", [state = ctx.state()] { run_index_rebuild(state); });
  return Reply::json(200, detail::message_reply("Index rebuild started"));
}

void run_entity_generation_task(const std::shared_ptr<DaemonState>& state) {
  const std::shared_ptr<EventEmitter> emitter = state->emitter;
  constexpr std::string_view kError = "entity-generation-error";
  detail::emit_empty(*emitter, "entity-generation-started");
  auto config = services::load_app_config();
  if (!config) {
    detail::emit_error(*emitter, kError, config.error().outer());
    return;
  }
  const std::optional<std::string> identity_id = services::stored_active_identity_id();
  const auto identity = identity_id
                            ? std::ranges::find(config->identities, *identity_id, &config::Identity::id)
                            : config->identities.end();
  if (identity == config->identities.end()) {
    detail::emit_error(*emitter, kError, "No active identity");
    return;
  }
  const std::shared_ptr<services::RegistryIndex> index = state->registry.get();
  if (!index) {
    detail::emit_error(*emitter, kError, "Index not initialized");
    return;
  }
  auto generated = services::run_entity_generation(*config, *identity, *index);
  if (!generated) {
    detail::emit_error(*emitter, kError, generated.error().outer());
    return;
  }
  detail::emit_entity_generation_complete(*emitter, *generated);
}

Reply generate_entities_route(RequestContext& ctx) {
  spawn_detached("entity generation", [state = ctx.state()] {
    try {
      run_entity_generation_task(state);
    } catch (...) {
      detail::emit_error(*state->emitter, "entity-generation-error",
                         exception_text(std::current_exception()));
    }
  });
  return Reply::json(200, detail::message_reply("Entity generation started"));
}

Reply retry_counts_route(RequestContext& ctx) {
  const std::shared_ptr<services::RegistryIndex> index = ctx.state()->registry.get();
  if (!index) return Reply::json(200, detail::refusal_reply("Registry index unavailable"));
  auto audio = services::failed_item_paths(*index, "audio");
  if (!audio) return Reply::json(200, detail::refusal_reply(audio.error().outer()));
  auto visual = services::failed_item_paths(*index, "visual");
  if (!visual) return Reply::json(200, detail::refusal_reply(visual.error().outer()));
  return Reply::json(200, detail::retry_counts_reply(audio->size(), visual->size()));
}

Reply vlm_resume_route(RequestContext& ctx) {
  DaemonState& state = *ctx.state();
  // The flag first: /status reads the reason only while the flag is set.
  const bool was_open = state.vlm_circuit_open.exchange(false);
  state.vlm_circuit_reason.set(std::nullopt);
  if (was_open) detail::emit_empty(*state.emitter, "vlm-circuit-reset");
  return Reply::json(200, detail::vlm_resume_reply(was_open));
}

Reply photos_rescan_route(RequestContext&) {
  workers::request_media_rescan();
  LV_INFO(logger(), "Photo rescan requested via /photos/rescan: the media watcher looks through the folders now");
  return Reply::json(200, detail::photos_rescan_reply());
}

bool migration_upkeep_running(std::string_view id) {
  std::lock_guard lock(claims_mutex());
  return claims().contains(id);
}

Reply start_migration_upkeep(RequestContext& ctx, const MigrationUpkeep& upkeep, MigrationRun run) {
  if (!claim_migration(upkeep.id))
    return Reply::json(409, detail::refusal_reply(std::string(upkeep.name) + " already running"));
  spawn_detached(upkeep.name, [upkeep, run = std::move(run), emitter = ctx.state()->emitter] {
    struct Release {
      std::string_view id;
      ~Release() { release_migration(id); }
    } release{upkeep.id};
    try {
      // A run of the same clean-up that start-up holds goes first.
      auto held = lock_migration_run(upkeep.id);
      run(*emitter);
    } catch (...) {
      const std::string what = exception_text(std::current_exception());
      LV_ERROR(logger(), "{} ended abnormally: {}", upkeep.name, what);
      detail::emit_migration_broken(*emitter, upkeep.progress_event, what);
    }
  });
  return Reply::json(200, detail::message_reply(upkeep.started));
}

}  // namespace lumvale::daemon
