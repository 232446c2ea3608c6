// The tie between the daemon and the app that started it: the daemon ends when the
// app's process ends, or when a console control event (Ctrl+C, the terminal closing,
// a shutdown request) arrives, whichever comes first.
#pragma once

#include <optional>
#include <stop_token>
#include <string_view>
#include <variant>

#include "platform/console_events.h"
#include "platform/process_watch.h"

namespace lumvale::daemon {

// The app's process has ended.
struct AppGone {};

using TieEnd = std::variant<AppGone, platform::ConsoleEvent>;

// Blocks until the app's process ends or a console event arrives, and says which.
// Meant to run on a thread of its own.
//
// - Owns `app` and closes it (once) before returning.
// - Starts the process-wide console listener on first use. When it can't be started
//   (another listener is active, or installing handlers fails) only the app's end can
//   end the tie; the failure alone never does.
// - When several things are ready at one wake-up, the one taken is chosen starting
//   from a random position, so neither side can starve the other.
// - A tie ended by a console event stops the listener, putting back the signal
//   handlers that were there before. Ended by the app or by `stop`, the listener keeps
//   running so events that arrive meanwhile are kept for a later wait (see
//   release_console_listener()).
// - Returns none, promptly, when `stop` is requested.
std::optional<TieEnd> await_console_close(platform::ProcessHandle app, std::stop_token stop = {});

// "APP_GONE", or the console event's name ("CTRL_C", ...).
std::string_view tie_end_name(const TieEnd& end);

// Stops the console listener the tie started, if it is running and no tie is waiting
// on it, restoring the previous signal handlers. For shutdown paths that will not wait
// on the tie again, and for tests.
void release_console_listener();

}  // namespace lumvale::daemon
