// The passes a full rebuild runs besides the item notes: the time-log rows before the
// swap, then the entity notes and the period-close notes after it. Every caller of
// the full rebuild takes these, so that a rebuild never drops rows it has no pass for.
#pragma once

#include "core-lib/services/registry_rebuild.h"

namespace lumvale::services {

RebuildPasses standard_rebuild_passes();

}  // namespace lumvale::services
