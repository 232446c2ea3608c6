// The command line's side of the daemon: reaching this vault's daemon (the port file's,
// the default port's, else a short-lived one started from this program), and the two
// HTTP exchanges of a transcription through it: the import request and the /progress
// event stream, filtered to one asset. Every address is 127.0.0.1.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "core-lib/daemon/sidecar.h"
#include "core/error.h"

namespace lumvale::daemon {

// The daemon's default port in this build's edition.
inline constexpr std::uint16_t kDefaultDaemonPort = 21437;
// Asked of a daemon this command starts.
inline constexpr std::uint64_t kEphemeralIdleShutdownSecs = 30;
inline constexpr std::chrono::seconds kClientConnectTimeout{10};
inline constexpr std::chrono::seconds kImportTimeout{30};

// A reached daemon. Requests build their HTTP client from the port: a 10-second
// connection time-out and no whole-request time-out unless the request sets one.
struct DaemonConnection {
  std::string base_url;  // "http://127.0.0.1:<port>", no trailing slash
  std::uint16_t port = 0;
  bool spawned = false;     // this command started it
  bool opened_app = false;  // it came up through the desktop app
};

DaemonConnection new_daemon_connection(std::uint16_t port, bool spawned);

struct ReachOptions {
  // The port probed when the port file gives no daemon (a setting so tests never
  // meet a real daemon there).
  std::uint16_t default_port = kDefaultDaemonPort;
  SpawnOptions spawn;
};

// The port file's daemon, else one of this vault on the default port, else an
// ephemeral daemon (`daemon --port 0 --idle-shutdown N`). Errors carry "Failed to
// reach or start the daemon" outermost.
Result<DaemonConnection> reach_vault_daemon(std::optional<std::uint64_t> idle_shutdown,
                                            const ReachOptions& options = {});

// "Scribbet was not running; opened it in the background (<url>).", "Started a
// background daemon (<url>)." or "Using the running daemon (<url>)."
std::string daemon_reached_line(const DaemonConnection& connection);
// Prints that line and a line feed.
void report_daemon_reached(const DaemonConnection& connection, std::ostream& err);

// --- importing a file ---

struct ImportReply {
  std::string file_path;  // the asset note; empty when the reply has none
  std::string status;     // "pending", "already_exists"; empty when the reply has none
};

// {"path": <path>, "language": <language, or null when empty>}; bytes that are not
// UTF-8 are written as U+FFFD.
std::string import_file_request_body(std::string_view path, std::string_view language);

// POST /transcriptions/import-file {"path": <path>, "language": <language or null>}
// within kImportTimeout. An empty language is sent as null. Errors: "Failed to POST
// /transcriptions/import-file" (above the client's error), "Failed to parse
// import-file response", "import-file failed (<status> <reason>): <error>".
Result<ImportReply> import_file_via_daemon(const DaemonConnection& connection, std::string_view path,
                                           std::string_view language);

// --- following one asset on /progress ---

// The payload of "asset-status-updated" as this client reads it. `file_path` is
// required; a member of the wrong type makes the whole payload unreadable.
struct AssetProgress {
  std::string file_path;
  std::optional<std::string> status;
  std::optional<std::string> audio_status;
  std::optional<std::string> detail;
  std::optional<float> progress_percent;
  std::optional<double> transcribed_secs;
  std::optional<std::string> partial_text;
};

// The payload of one event; none when it is not an AssetProgress.
std::optional<AssetProgress> read_asset_progress(std::string_view payload_json);

enum class TranscriptionOutcome : std::uint8_t { done, failed };

// Turns the bytes of an event stream into progress lines and an outcome for one
// asset. Feed it the body's chunks as they arrive; blocks end at two line feeds, the
// "data:" lines of a block are joined without a separator and read as
// {"event": ..., "payload": ...}; anything that is not an "asset-status-updated" of
// this asset is skipped silently. Progress output goes to `err`: the percentage
// rewritten in place ("\r  transcribing…  7%") whenever it moved by a point or more,
// a detail on its own line ("  loading model").
class ProgressStreamReader {
 public:
  ProgressStreamReader(std::string file_path, std::ostream& err);

  // The outcome once one arrived; later chunks are then ignored.
  std::optional<TranscriptionOutcome> feed(std::string_view chunk);
  std::optional<TranscriptionOutcome> outcome() const { return outcome_; }

 private:
  void handle_block(std::string_view block);
  void handle_event(const AssetProgress& progress);

  std::string file_path_;
  std::ostream& err_;
  std::string buffer_;
  double last_percent_ = -1.0;
  std::optional<TranscriptionOutcome> outcome_;
};

// What the follower asks when the stream has opened (the daemon then holds every
// later event for it): an outcome already reached before the stream opened, which
// the stream would never report.
using OutcomeCheck = std::function<std::optional<TranscriptionOutcome>()>;

// GET /progress (Accept: text/event-stream) until this asset's audio_status is done
// or failed. A line feed closes the percentage line before an outcome or the
// end-of-stream error. Errors: "Failed while streaming transcription progress" above
// "Failed to open /progress SSE stream", "/progress returned HTTP <status> <reason>"
// or "SSE read error"; "Lost connection to the daemon before transcription finished.
// The asset was imported (<note>); it will be picked up again on the next daemon run."
Result<TranscriptionOutcome> follow_transcription_progress(const DaemonConnection& connection,
                                                           const std::string& file_path, std::ostream& err,
                                                           const OutcomeCheck& check_when_open = {});

// "400 Bad Request", "<n> <unknown status code>".
std::string status_with_reason(int status);

}  // namespace lumvale::daemon
