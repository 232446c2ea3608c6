// The credentials file's codec: a JSON object of name -> value strings.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace lumvale::platform::secret_file {

using Credentials = std::map<std::string, std::string, std::less<>>;

// Empty text reads as no credentials. Anything but an object of strings is an error.
Result<Credentials> parse_credentials(std::string_view text);

// Fails when a name or value is not valid UTF-8.
Result<std::string> render_credentials(const Credentials& credentials);

}  // namespace lumvale::platform::secret_file
