// The daemon's three core routes:
//
//   GET /status    what this daemon is and what it is doing (a DaemonStatus record);
//                  reads only, and never waits on the speech engine or the vault sync.
//   GET /health    the cheap liveness check: "stalled" when the GPU loop stopped passing
//                  while work waits and no transcription runs, else "ok".
//   GET /progress  the event bus as server-sent events, for as long as the client stays.
//
// /progress wire form, one bus event:      "event: <name>\ndata: {"event":..,"payload":..}\n\n"
// after `ping_interval` without a write:  ": ping\n\n"
// when the stream fell a ring behind:     ": missed <n> events\n\n"
// The missed-events notice is a comment, so event-stream clients skip it exactly as they
// skip the ping; it is there for whoever reads the raw stream to see that a gap exists.
// The stream holds one bus subscription and drops it the moment a write finds the
// client gone, so a departed client stops counting as a subscriber within one ping
// interval at the latest.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core-lib/daemon/daemon_status.h"
#include "core-lib/daemon/router.h"

namespace lumvale::daemon {

class Subscriber;

inline constexpr std::chrono::milliseconds kProgressPingInterval{15'000};

// Route handlers, for the route table.
Reply status_route(RequestContext& ctx);
Reply health_route(RequestContext& ctx);
// /progress with the 15-second keep-alive.
Reply progress_route(RequestContext& ctx);
// /progress with another keep-alive interval (tests use a short one).
Handler make_progress_route(std::chrono::milliseconds ping_interval);

// Writes what `subscriber` reads to `out` until a write fails (the client left), in the
// wire form above. The caller owns the subscription.
void stream_bus_events(Subscriber& subscriber, EventStreamWriter& out, std::chrono::milliseconds ping_interval);

// The record /status answers with, read from `state` and the process.
DaemonStatus collect_daemon_status(const DaemonState& state);

// Health: "stalled" when the heartbeat is more than ten minutes old while items wait
// and no transcription runs.
bool gpu_loop_stalled(std::uint64_t heartbeat_age_secs, std::uint64_t pending_items, bool transcription_active);

// The value of `key` in a property-list text: the text between the first "<string>"
// after "<key>KEY</key>" and the next "</string>"; none when any part is missing.
std::optional<std::string> plist_string_value(std::string_view plist, std::string_view key);

// The version: CFBundleShortVersionString of the Info.plist one folder above the
// executable's folder, else the built-in version. Read once per process, at first use.
const std::string& daemon_version_text();
// CFBundleVersion of that Info.plist, read with the version; none without one.
const std::optional<std::string>& daemon_build_text();
// The source revision the build came from; none when the build was not given one.
std::optional<std::string> daemon_git_commit();

}  // namespace lumvale::daemon
