// The start-up registry step: open the vault's index, build it in full or catch it up,
// repair leftovers, and only then hand it to the routes and workers through the
// shared state. Also the guarded full build the setup gate and the rebuild route use,
// and the entity step that follows the index at start-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace lumvale::services {
class RegistryIndex;
}

namespace lumvale::daemon {

struct DaemonState;
class EventEmitter;

// Opens the index, builds or catches it up, scrubs stale "processing" states and
// orphaned question entities, and stores the index in `state.registry`. Reports its
// stages through the state's start-up stage and its lines on standard error. On a
// failure the stage is cleared, the index is not stored and the error is returned.
Result<void> reconcile_registry_on_start(DaemonState& state, const std::filesystem::path& registry_folder);

// A full build unless one already runs on this handle (then only the item count).
// Clears the rebuild-needed mark on success. `progress` receives the build's
// (percent, message) reports.
Result<std::uint64_t> guarded_full_build(services::RegistryIndex& index,
                                         const std::function<void(std::uint32_t, std::string_view)>& progress);

// This edition has no knowledge graph: the step says so and changes nothing.
void generate_entities_after_index(const std::filesystem::path& registry_folder, DaemonState& state,
                                   std::string_view active_identity);

}  // namespace lumvale::daemon
