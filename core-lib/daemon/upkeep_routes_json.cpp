// The JSON replies and event payloads of the upkeep routes.
#include <nlohmann/json.hpp>

#include "core-lib/daemon/event_bus.h"
#include "core-lib/daemon/upkeep_routes.h"
#include "core-lib/services/registry_entity_generation.h"

namespace lumvale::daemon::detail {

using nlohmann::json;

std::string message_reply(std::string_view message) {
  return json{{"message", message}, {"ok", true}}.dump();
}

std::string refusal_reply(std::string_view error) { return json{{"error", error}, {"ok", false}}.dump(); }

std::string vlm_resume_reply(bool was_open) { return json{{"ok", true}, {"was_open", was_open}}.dump(); }

std::string photos_rescan_reply() { return json{{"ok", true}, {"scans", "folders"}, {"started", true}}.dump(); }

std::string retry_counts_reply(std::uint64_t audio, std::uint64_t visual) {
  return json{{"audio", audio}, {"ok", true}, {"visual", visual}}.dump();
}

void emit_empty(EventEmitter& emitter, std::string_view event) { emitter.emit(event, json::object()); }

void emit_error(EventEmitter& emitter, std::string_view event, std::string_view error) {
  emitter.emit(event, json{{"error", error}});
}

void emit_rebuild_waiting(EventEmitter& emitter) {
  emitter.emit("index-rebuild-progress",
               json{{"message", "Waiting for index lock…"}, {"progress_percent", 0u}});
}

void emit_rebuild_complete(EventEmitter& emitter, std::uint64_t total_items) {
  emitter.emit("index-rebuild-complete", json{{"total_items", total_items}});
}

void emit_entity_generation_complete(EventEmitter& emitter, const services::EntityGenerationResult& result) {
  emitter.emit("entity-generation-complete", json{{"events_created", result.events_created},
                                                  {"groups_created", result.groups_created},
                                                  {"people_created", result.people_created},
                                                  {"people_updated", result.people_updated},
                                                  {"places_created", result.places_created}});
}

void emit_migration_broken(EventEmitter& emitter, std::string_view event, std::string_view message) {
  emitter.emit(event, json{{"done", true}, {"message", message}});
}

}  // namespace lumvale::daemon::detail
