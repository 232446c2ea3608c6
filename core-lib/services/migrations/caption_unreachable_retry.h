// Puts photos and videos whose caption a stopped process left "processing" back to
// pending, so the caption worker takes them up again.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/error.h"

namespace lumvale::services {

// For every note the registry lists with visual_status 'processing' and whose lock no
// longer holds: lock removed, status and visual_status "pending", note rewritten
// whole. Returns how many notes were rewritten; fails only when the index cannot be
// opened or queried (read-only: the index itself is never changed).
Result<std::uint64_t> requeue_processing_captions(const std::filesystem::path& registry_db);

}  // namespace lumvale::services
