// The per-user store for credentials (API keys, tokens) that the configuration refers
// to by name.
//
// Where they are kept is decided once per process, on first use: the session keyring
// (libsecret, schema "org.pelmora.Credential" with one string attribute "name", the
// default collection) when DBUS_SESSION_BUS_ADDRESS is set and a probe lookup answers
// without error; otherwise the file $XDG_DATA_HOME/Pelmora/credentials.json (a JSON
// object name -> value; folder 0700, file 0600, replaced whole by rename, writers
// serialised across processes by a flock on the sibling "credentials.lock").
// The file's path is read from the environment on every call. File reads are served
// from an in-process copy while the file is unchanged, so resolving a few secrets on
// each configuration load costs a stat each.
//
// Values are never logged; names may be, at debug level. All functions are safe to
// call from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace lumvale::platform {

// Stores `value` under `name`, replacing any value there. Storing the value already
// stored writes nothing. Values may hold any UTF-8 text (invalid UTF-8 is refused in
// the file store). An empty name is refused.
Result<void> secret_put(std::string_view name, std::string_view value);

// The value stored under `name`; none when there is no such entry.
Result<std::optional<std::string>> secret_get(std::string_view name);

// Many entries with one look at the store (a configuration holds several credentials,
// and it is read and written whole). The answers follow the order of `names`.
Result<std::vector<std::optional<std::string>>> secret_get_many(std::span<const std::string> names);
// Stores every (name, value) pair; writes nothing when all are stored already.
Result<void> secret_put_many(std::span<const std::pair<std::string, std::string>> entries);

// Removes the entry; removing a missing entry succeeds.
Result<void> secret_delete(std::string_view name);

// Forgets the backend decision and the cached file contents, so the next call
// decides again from the environment. For tests.
void reset_secret_store_for_tests();

}  // namespace lumvale::platform
