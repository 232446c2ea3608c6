// The incremental catch-up of the registry index: notes below the registry folder's
// "photos", "voice" and "media" folders that have no row yet, or whose modification
// time differs from the one their row records, are re-indexed in place. It never
// deletes rows: a vanished note keeps its row until a full rebuild or an explicit
// delete. Time-entry rows are not its business.
//
// The writes go in transactions of kCatchUpBatchSize notes (each note inside its own
// savepoint, so a note that fails half-way leaves nothing behind), rather than one
// autocommit per statement: a minute loop that re-indexes a whole renamed vault must
// not pay one WAL commit per statement.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core-lib/services/registry_writes.h"
#include "core/error.h"

namespace lumvale::services {

class RegistryIndex;

inline constexpr std::size_t kCatchUpBatchSize = 500;

// The catch-up proper: blocking. Holds the connection lock while it reads the known
// rows and again while it writes; the folder scan runs without it. Returns the number
// of notes re-indexed; notes that fail are counted, logged (the first five) and
// skipped. Errors: the known-rows query fails, or a transaction cannot begin or commit
// (batches committed before stay written).
Result<std::uint64_t> incremental_update(RegistryIndex& index, const IndexProgress& progress);

// The entry the daemon calls: returns 0 at once while a full rebuild of this handle
// runs; otherwise runs incremental_update and logs its outcome (a run that re-indexes
// nothing is logged at most once in ten minutes).
Result<std::uint64_t> run_incremental_update(RegistryIndex& index, const IndexProgress& progress);

}  // namespace lumvale::services
