// Keeping one note's registry rows fresh after a worker has written it: the item row
// and its full-text row are written again from the note, and the app learns that the
// timeline changed ("timeline-updated"). Failures are logged, never returned: the note
// is the record, the index a cache that the next write or rebuild puts right.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

namespace lumvale::services {

class RegistryIndex;

// Publishes one event (name, JSON payload); never waits. Same type as workers::EventSink.
using EventSink = std::function<void(std::string_view name, const nlohmann::json& payload)>;

inline constexpr std::string_view kTimelineUpdatedEvent = "timeline-updated";

// Re-reads `note` and upserts its registry_items row and registry_fts row (and its
// shadow row while a rebuild runs). A null index (not open yet) or a note that no
// longer exists does nothing and raises nothing. On success raises "timeline-updated"
// with an empty JSON object; true then. Never throws, never fails to the caller.
bool refresh_registry_entry(const std::shared_ptr<RegistryIndex>& index, const EventSink& sink,
                            const std::filesystem::path& note);

// Removes the note's rows; on success raises "timeline-updated". A null index does
// nothing. True when the rows are gone.
bool remove_registry_entry(const std::shared_ptr<RegistryIndex>& index, const EventSink& sink,
                           const std::filesystem::path& note);

}  // namespace lumvale::services
