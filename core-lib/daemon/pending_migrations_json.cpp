// The "migration-progress" payloads of the forced v4 run.
#include <nlohmann/json.hpp>

#include "core-lib/daemon/pending_migrations.h"

namespace lumvale::daemon::detail {

namespace {
nlohmann::json progress(std::string_view phase, std::string_view message, bool done) {
  return nlohmann::json{{"migration", "v4"}, {"phase", phase}, {"message", message}, {"done", done}};
}
}  // namespace

void emit_v4_preparing(EventEmitter& emitter) {
  emitter.emit("migration-progress", progress("preparing", "Preparing migration...", false));
}

void emit_v4_completed(EventEmitter& emitter, std::string_view summary) {
  emitter.emit("migration-progress", progress("complete", summary, true));
}

void emit_v4_failed(EventEmitter& emitter, std::string_view message) {
  nlohmann::json payload = progress("complete", message, true);
  payload["error"] = true;
  emitter.emit("migration-progress", payload);
}

}  // namespace lumvale::daemon::detail
