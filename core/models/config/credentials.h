// Credentials of the configuration never stand in config.json in the clear. Each one
// is kept in the OS secret store under an entry named after the installation and the
// field ("<install_id>/cloud_sources/0/known_tokens/2"), and config.json holds the
// reference "lv-secret:<entry name>" in its place.
//
// The credentials: current_account_token; auth_token and every known_tokens entry of
// a cloud source; token of a known account; token of a "SlackApi" breadcrumb source.
//
// A text that is not a reference is a value in the clear, as files of earlier
// versions hold them: it is read as the value and moved into the store by the next
// write. A reference whose entry is gone reads as unset (an optional field) or as the
// empty text. A store failure fails the read or the write; a credential is never
// dropped silently and never falls back to the clear. No value is ever logged.
#pragma once

#include <optional>
#include <span>
#include <utility>
#include <vector>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/models/config/app_config.h"

namespace lumvale::config {

// Where the credentials go: the OS secret store in the programs; a test may give its own.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual Result<void> put(std::string_view name, std::string_view value) = 0;
  // nullopt: no such entry.
  virtual Result<std::optional<std::string>> get(std::string_view name) = 0;
  // Several at once; a store that can answer them with one look overrides these.
  virtual Result<std::vector<std::optional<std::string>>> get_many(std::span<const std::string> names);
  virtual Result<void> put_many(std::span<const std::pair<std::string, std::string>> entries);
};

// The store of platform/secret_store.h.
SecretStore& os_secret_store();

inline constexpr std::string_view kSecretReferencePrefix = "lv-secret:";

bool is_secret_reference(std::string_view text);
// "<install_id>/<field path>"
std::string secret_entry_name(std::string_view install_id, std::string_view field_path);

// A copy of `config` whose credentials are references, each value put into `store`.
// Unset or empty credentials stay null or "" and touch nothing.
Result<AppConfig> with_secret_references(const AppConfig& config, SecretStore& store);

// Replaces the references in `config` by the values in `store`. Sets *clear_found
// (when given) if a credential stood in the clear.
Result<void> resolve_secret_references(AppConfig& config, SecretStore& store, bool* clear_found = nullptr);

}  // namespace lumvale::config
