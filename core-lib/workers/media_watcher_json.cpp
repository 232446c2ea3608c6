// The payload of "media-detected".
#include <nlohmann/json.hpp>

#include "core-lib/daemon/event_bus.h"
#include "core-lib/workers/media_watcher.h"

namespace lumvale::workers::detail {

void emit_media_detected(daemon::EventEmitter& emitter, std::string_view filename, std::string_view media_kind,
                         std::string_view asset_path) {
  emitter.emit("media-detected",
               nlohmann::json{{"filename", filename}, {"media_kind", media_kind}, {"asset_path", asset_path}});
}

}  // namespace lumvale::workers::detail
