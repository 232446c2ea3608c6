// The session keyring side of the secret store (libsecret over D-Bus).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace lumvale::platform::keyring {

// Whether a keyring answers on the session bus: a lookup that returns without error.
bool answers();

Result<void> put(std::string_view name, std::string_view value);
Result<std::optional<std::string>> get(std::string_view name);
Result<void> remove(std::string_view name);

}  // namespace lumvale::platform::keyring
