#include "core/models/config/credentials.h"

#include <fmt/format.h>

#include <variant>
#include <vector>

#include "platform/secret_store.h"

namespace lumvale::config {

namespace {

class OsSecretStore final : public SecretStore {
 public:
  Result<void> put(std::string_view name, std::string_view value) override {
    return platform::secret_put(name, value);
  }
  Result<std::optional<std::string>> get(std::string_view name) override {
    return platform::secret_get(name);
  }
};

// One credential of the record: where it lies and its field path for the entry name.
struct Slot {
  std::string path;
  std::variant<std::optional<std::string>*, std::string*> value;
};

template <class Config>
std::vector<Slot> credential_slots(Config& c) {
  std::vector<Slot> slots;
  slots.push_back({"current_account_token", &c.current_account_token});
  for (std::size_t i = 0; i < c.cloud_sources.size(); ++i) {
    auto& source = c.cloud_sources[i];
    slots.push_back({fmt::format("cloud_sources/{}/auth_token", i), &source.auth_token});
    for (std::size_t k = 0; k < source.known_tokens.size(); ++k)
      slots.push_back({fmt::format("cloud_sources/{}/known_tokens/{}", i, k), &source.known_tokens[k]});
  }
  for (std::size_t i = 0; i < c.known_accounts.size(); ++i)
    slots.push_back({fmt::format("known_accounts/{}/token", i), &c.known_accounts[i].token});
  for (std::size_t i = 0; i < c.breadcrumb_sources.size(); ++i) {
    if (auto* slack = std::get_if<breadcrumb::SlackApi>(&c.breadcrumb_sources[i].source_type))
      slots.push_back({fmt::format("breadcrumb_sources/{}/token", i), &slack->token});
  }
  return slots;
}

// The text of a slot, or nullptr when it is unset.
std::string* text_of(const Slot& slot) {
  if (auto* opt = std::get_if<std::optional<std::string>*>(&slot.value)) return **opt ? &***opt : nullptr;
  return std::get<std::string*>(slot.value);
}

}  // namespace

SecretStore& os_secret_store() {
  static OsSecretStore store;
  return store;
}

bool is_secret_reference(std::string_view text) { return text.starts_with(kSecretReferencePrefix); }

std::string secret_entry_name(std::string_view install_id, std::string_view field_path) {
  return fmt::format("{}/{}", install_id, field_path);
}

Result<AppConfig> with_secret_references(const AppConfig& config, SecretStore& store) {
  AppConfig out = config;
  for (const Slot& slot : credential_slots(out)) {
    std::string* text = text_of(slot);
    if (!text || text->empty()) continue;
    std::string name = secret_entry_name(out.install_id, slot.path);
    LV_RETURN_IF_ERROR(store.put(name, *text),
                       fmt::format("Failed to store credential `{}` in the secret store", slot.path));
    *text = fmt::format("{}{}", kSecretReferencePrefix, name);
  }
  return out;
}

Result<void> resolve_secret_references(AppConfig& config, SecretStore& store, bool* clear_found) {
  for (const Slot& slot : credential_slots(config)) {
    std::string* text = text_of(slot);
    if (!text || text->empty()) continue;
    if (!is_secret_reference(*text)) {
      if (clear_found) *clear_found = true;
      continue;
    }
    std::string name = text->substr(kSecretReferencePrefix.size());
    LV_ASSIGN_OR_RETURN(std::optional<std::string> value, store.get(name),
                        fmt::format("Failed to read credential `{}` from the secret store", slot.path));
    if (value) {
      *text = std::move(*value);
    } else if (auto* opt = std::get_if<std::optional<std::string>*>(&slot.value)) {
      (*opt)->reset();  // the entry is gone: unset
    } else {
      text->clear();  // the entry is gone: empty
    }
  }
  return {};
}

}  // namespace lumvale::config
