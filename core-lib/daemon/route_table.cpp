#include "core-lib/daemon/route_table.h"

#include "core-lib/daemon/core_routes.h"
#include "core-lib/daemon/transcription_routes.h"
#include "core-lib/daemon/upkeep_routes.h"
#include "core-lib/daemon/upkeep_settings_routes.h"

namespace lumvale::daemon {

// The one list of the API's routes, in registration order (the number is the row's
// place in the full table of the API). A route whose handler is not built yet has no
// row and answers 404; each feature adds its rows here. Body limits are the 2 MiB
// default unless a row names its own.
std::vector<RouteRow> route_table() {
  return {
      /*   1 */ {Method::GET, "/status", status_route, kDefaultBodyLimit, Lane::io},
      /*   3 */ {Method::GET, "/progress", progress_route, kDefaultBodyLimit, Lane::io},
      /*   4 */ {Method::POST, "/process/start", process_start_route},
      /*   5 */ {Method::POST, "/process/stop", process_stop_route},
      /*   6 */ {Method::POST, "/generate-entities", generate_entities_route},
      /*   7 */ {Method::POST, "/index/rebuild", index_rebuild_route},
      /*  14 */ {Method::GET, "/health", health_route, kDefaultBodyLimit, Lane::io},
      /*  35 */ {Method::GET, "/retry-counts", retry_counts_route},
      /*  36 */ {Method::GET, "/transcriptions", transcriptions_list_route},
      /*  37 */ {Method::POST, "/transcriptions/accept", transcriptions_accept_route},
      /*  44 */ {Method::POST, "/vlm/resume", vlm_resume_route},
      /*  50 */ {Method::POST, "/transcriptions/record", transcriptions_record_route, kRecordingBodyLimit},
      /*  59 */ {Method::POST, "/transcriptions/import-file", transcriptions_import_file_route},
      /*  70 */ {Method::POST, "/photos/rescan", photos_rescan_route},
      /* 133 */ {Method::GET, "/models/whisper/status", whisper_status_route},
      /* 181 */ {Method::POST, "/power-state", power_state_route},
      /* 183 */ {Method::POST, "/defaults/recommend", defaults_recommend_route},
  };
}

Router build_router() { return Router(route_table()); }

}  // namespace lumvale::daemon
