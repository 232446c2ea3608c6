#include "core-lib/daemon/registry_step.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "core-lib/daemon/daemon_state.h"
#include "core-lib/services/registry_catch_up.h"
#include "core-lib/services/registry_entities.h"
#include "core-lib/services/registry_index.h"
#include "core-lib/services/registry_queues.h"
#include "core-lib/services/registry_rebuild.h"
#include "core-lib/services/registry_rebuild_passes.h"
#include "core/log.h"
#include "core/text/time_text.h"
#include "core/text/unicode.h"

namespace lumvale::daemon {
namespace {

spdlog::logger& cli_logger() {
  static spdlog::logger& l = log::get("lumvale::cli");
  return l;
}

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

Result<std::uint64_t> guarded_full_build(services::RegistryIndex& index,
                                         const std::function<void(std::uint32_t, std::string_view)>& progress) {
  return services::run_full_rebuild(index, progress, services::standard_rebuild_passes());
}

Result<void> reconcile_registry_on_start(DaemonState& state, const std::filesystem::path& registry_folder) {
  print("Initializing registry index...\n");
  state.set_startup_stage("Opening the registry index…");
  auto opened = services::open_vault_registry_index(registry_folder);
  if (!opened) {
    state.set_startup_stage(std::nullopt);
    return fail(opened.error());
  }
  std::shared_ptr<services::RegistryIndex> index = *opened;

  auto failed = [&](const Error& error) -> Result<void> {
    LV_ERROR(cli_logger(), "[DAEMON_START] registry index reconciliation failed: {}", error.display());
    print(fmt::format("error: registry index reconciliation failed: {}\n", error.display()));
    state.set_startup_stage(std::nullopt);
    return fail(error);
  };

  if (services::needs_full_rebuild(*index) || services::registry_index_is_empty(*index)) {
    print("Building full index...\n");
    state.set_startup_stage("Building the index from your vault…");
    auto built = guarded_full_build(*index, report_index_progress(state.emitter));
    if (!built) return failed(built.error());
    print(fmt::format("Indexed {} items\n", *built));
  } else {
    print("Running incremental update...\n");
    state.set_startup_stage("Catching the index up with your vault…");
    auto updated = services::run_incremental_update(*index, {});
    if (!updated) return failed(updated.error());
    print(*updated > 0 ? fmt::format("Updated {} items\n", *updated) : std::string("Index is up to date\n"));
  }

  if (auto scrubbed = services::reset_stale_processing_items(*index); !scrubbed)
    print(fmt::format("Warning: failed to scrub orphan processing: {}\n", scrubbed.error().display()));
  else if (*scrubbed > 0)
    print(fmt::format("Scrubbed {} orphan processing entries\n", *scrubbed));
  if (auto pruned = services::prune_orphaned_question_entities(*index); !pruned)
    print(fmt::format("Warning: failed to prune orphaned questions: {}\n", pruned.error().display()));
  else if (*pruned > 0)
    print(fmt::format("Pruned {} orphaned question entries\n", *pruned));

  state.registry.set(std::move(index));
  state.set_startup_stage(std::nullopt);
  return {};
}

void generate_entities_after_index(const std::filesystem::path&, DaemonState&, std::string_view) {
  print("Skipping entity generation (scribbet has no knowledge graph).\n");
}

}  // namespace lumvale::daemon
