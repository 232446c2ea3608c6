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
  Result<std::vector<std::optional<std::string>>> get_many(std::span<const std::string> names) override {
    return platform::secret_get_many(names);
  }
  Result<void> put_many(std::span<const std::pair<std::string, std::string>> entries) override {
    return platform::secret_put_many(entries);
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

Result<std::vector<std::optional<std::string>>> SecretStore::get_many(std::span<const std::string> names) {
  std::vector<std::optional<std::string>> out;
  for (const auto& name : names) {
    LV_ASSIGN_OR_RETURN(auto value, get(name), "");
    out.push_back(std::move(value));
  }
  return out;
}

Result<void> SecretStore::put_many(std::span<const std::pair<std::string, std::string>> entries) {
  for (const auto& [name, value] : entries) LV_RETURN_IF_ERROR(put(name, value), "");
  return {};
}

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
  std::vector<std::pair<std::string, std::string>> entries;
  std::vector<std::string*> texts;
  for (const Slot& slot : credential_slots(out)) {
    std::string* text = text_of(slot);
    if (!text || text->empty()) continue;
    entries.emplace_back(secret_entry_name(out.install_id, slot.path), *text);
    texts.push_back(text);
  }
  if (entries.empty()) return out;
  LV_RETURN_IF_ERROR(store.put_many(entries), "Failed to store the credentials in the secret store");
  for (std::size_t i = 0; i < texts.size(); ++i)
    *texts[i] = fmt::format("{}{}", kSecretReferencePrefix, entries[i].first);
  return out;
}

Result<void> resolve_secret_references(AppConfig& config, SecretStore& store, bool* clear_found) {
  std::vector<Slot> referenced;
  std::vector<std::string> names;
  for (Slot& slot : credential_slots(config)) {
    std::string* text = text_of(slot);
    if (!text || text->empty()) continue;
    if (!is_secret_reference(*text)) {
      if (clear_found) *clear_found = true;
      continue;
    }
    names.push_back(text->substr(kSecretReferencePrefix.size()));
    referenced.push_back(std::move(slot));
  }
  if (names.empty()) return {};
  LV_ASSIGN_OR_RETURN(auto values, store.get_many(names), "Failed to read the credentials from the secret store");
  for (std::size_t i = 0; i < referenced.size(); ++i) {
    const Slot& slot = referenced[i];
    if (values[i]) {
      *text_of(slot) = std::move(*values[i]);
    } else if (auto* opt = std::get_if<std::optional<std::string>*>(&slot.value)) {
      (*opt)->reset();  // the entry is gone: unset
    } else {
      text_of(slot)->clear();  // the entry is gone: empty
    }
  }
  return {};
}

}  // namespace lumvale::config
