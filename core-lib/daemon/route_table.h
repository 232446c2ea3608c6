// The daemon's routes: one explicit list of rows (method, path, handler, body limit),
// registered in order. A new route is a new row here; rows of one path merge into one
// route with the union of their methods.
#pragma once

#include <vector>

#include "core-lib/daemon/router.h"

namespace lumvale::daemon {

// Every route the daemon serves, in registration order.
std::vector<RouteRow> route_table();

// The router over `route_table()`, before the shared state is attached.
Router build_router();

}  // namespace lumvale::daemon
