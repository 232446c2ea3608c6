#include "core-lib/services/registry_refresh.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core-lib/services/registry_index.h"
#include "core-lib/services/registry_writes.h"
#include "core/log.h"
#include "core/text/unicode.h"

namespace lumvale::services {
namespace fs = std::filesystem;

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::services::registry_refresh");
  return l;
}

void raise_timeline_updated(const EventSink& sink) {
  if (sink) sink(kTimelineUpdatedEvent, nlohmann::json::object());
}

}  // namespace

bool refresh_registry_entry(const std::shared_ptr<RegistryIndex>& index, const EventSink& sink,
                            const fs::path& note) {
  std::string path_text = text::path_text(note);
  if (!index) {
    LV_DEBUG(logger(), "Registry index not initialized yet, skipping update for: {}", path_text);
    return false;
  }
  struct stat st {};
  if (::stat(note.c_str(), &st) != 0) {
    LV_WARN(logger(), "Cannot update registry index - file does not exist: {}", path_text);
    return false;
  }
  try {
    auto done = insert_registry_item(*index, note);
    if (!done) {
      LV_WARN(logger(), "Failed to update registry index for {}: {}", path_text, done.error().display());
      return false;
    }
  } catch (const std::exception& e) {
    LV_WARN(logger(), "Failed to update registry index for {}: {}", path_text, e.what());
    return false;
  }
  LV_DEBUG(logger(), "Updated registry index for {}", path_text);
  raise_timeline_updated(sink);
  return true;
}

bool remove_registry_entry(const std::shared_ptr<RegistryIndex>& index, const EventSink& sink,
                           const fs::path& note) {
  if (!index) return false;
  std::string path_text = text::path_text(note);
  try {
    auto done = delete_registry_item(*index, note);
    if (!done) {
      LV_WARN(logger(), "Failed to remove registry index entry for {}: {}", path_text,
              done.error().display());
      return false;
    }
  } catch (const std::exception& e) {
    LV_WARN(logger(), "Failed to remove registry index entry for {}: {}", path_text, e.what());
    return false;
  }
  LV_DEBUG(logger(), "Removed registry index entry for {}", path_text);
  raise_timeline_updated(sink);
  return true;
}

}  // namespace lumvale::services
