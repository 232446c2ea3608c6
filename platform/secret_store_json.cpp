#include "platform/secret_store_json.h"

#include <nlohmann/json.hpp>

namespace lumvale::platform::secret_file {

Result<Credentials> parse_credentials(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Credentials{};
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // The library's message quotes what it last read, which may be a secret: give
    // only the position.
    return fail("The credentials file is not valid JSON (at byte " + std::to_string(e.byte) + ")");
  } catch (const nlohmann::json::exception&) {
    return fail("The credentials file is not valid JSON");
  }
  if (!doc.is_object()) return fail("The credentials file is not a JSON object");
  Credentials out;
  for (auto& [name, value] : doc.items()) {
    if (!value.is_string()) return fail("The credentials file holds a value that is not a string for \"" + name + "\"");
    out.emplace(name, value.get<std::string>());
  }
  return out;
}

Result<std::string> render_credentials(const Credentials& credentials) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [name, value] : credentials) doc[name] = value;
  try {
    return doc.dump(2) + "\n";
  } catch (const nlohmann::json::type_error&) {
    // The library's message quotes the offending bytes; they may be part of a secret.
    return fail("A credential name or value is not valid UTF-8");
  }
}

}  // namespace lumvale::platform::secret_file
