// The daemon's real collaborators of the GPU scheduler loop. Kept apart from the loop
// (a worker) so that the loop builds and runs against fakes without the whole
// pipeline, and so that only the daemon reaches into its shared state for them.
#pragma once

#include <filesystem>
#include <memory>

#include "core-lib/workers/gpu_scheduler_loop.h"

namespace lumvale::daemon {

struct DaemonState;

// The daemon's real hooks: configuration service, edition switches, model files, the
// pending-audio scan over the registry, the worker's per-item routine, the speech
// engine and the registry refresh. `state` supplies the registry index slot and the
// emitter the worker announces progress through; null: no index, no events.
workers::WhisperHooks default_whisper_hooks(std::shared_ptr<DaemonState> state, std::filesystem::path registry_folder,
                                            std::filesystem::path vault_folder);

}  // namespace lumvale::daemon
