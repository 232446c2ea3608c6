#include "core-lib/services/registry_rebuild_passes.h"

#include "core-lib/services/registry_entities.h"
#include "core-lib/services/registry_period_close.h"
#include "core-lib/services/registry_time_entries.h"

namespace lumvale::services {

RebuildPasses standard_rebuild_passes() {
  RebuildPasses passes;
  passes.time_logs = index_time_log_files;
  passes.entities = [](utils::Database& db, const std::filesystem::path& registry_folder) {
    std::uint64_t entities = index_entity_notes(db, registry_folder);
    index_period_close_notes(db, registry_folder);  // after the entities, as the bookkeeping views expect
    return entities;
  };
  return passes;
}

}  // namespace lumvale::services
