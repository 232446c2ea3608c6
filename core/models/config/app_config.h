// AppConfig: the one configuration record of the system, kept as config.json in the
// edition folder and read by both the daemon and the desktop app by the same keys.
//
// Reading accepts an object (keys in any order, unknown keys skipped, a key given
// twice refused, five required keys, every other missing key taking the value of a
// new record) or an array of the 60 values in field order. Writing gives every field
// in field order, except `use_local_claude` when false and `locale` when unset.
// Credentials never stand in config.json in the clear: the writers put them into the
// OS secret store and write a reference; the readers resolve references, so a record
// in memory always holds the values (credentials.h).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json/reader.h"
#include "core/models/config/account_info.h"
#include "core/models/config/app_features.h"
#include "core/models/config/breadcrumb_source.h"
#include "core/models/config/identity.h"
#include "core/models/config/life_domain.h"
#include "core/models/config/policies.h"

namespace lumvale::config {

// The values a missing key takes.
std::string default_active_tab();           // "timeline"
std::string default_whisper_model();        // "large-v3-turbo"
std::string default_whisper_language();     // "auto"
std::string default_vlm_model();            // "openbmb/minicpm-v4.5"
std::string default_time_log_editor();      // "obsidian"
std::string default_triage_model();         // "qwen3:4b"
std::string default_claude_ollama_model();  // "gpt-oss:120b-cloud"
inline constexpr std::uint32_t kDefaultClaudeScheduleHour = 23;

// A default-constructed record holds, for every field, its value for a missing key,
// except `install_id`, which is empty; default_app_config() also generates that.
struct AppConfig {
  bool onboarding_complete = false;                                 // 0, required
  std::int32_t onboarding_step = 0;                                 // 1, required
  std::string lumvale_path;                                         // 2
  std::optional<std::string> notes_path_override;                   // 3
  std::optional<std::string> registry_path_override;                // 4
  std::optional<std::string> media_path_override;                   // 5
  std::string vault_path;                                           // 6
  std::vector<std::string> selected_assets;                         // 7, required
  bool photos_permission_granted = false;                           // 8, required
  bool full_disk_access_granted = false;                            // 9, required
  std::string active_tab = default_active_tab();                    // 10
  std::string journal_path;                                         // 11
  std::string whisper_model = default_whisper_model();              // 12
  std::string whisper_language = default_whisper_language();        // 13
  bool whisper_translate = false;                                   // 14
  std::string whisper_initial_prompt;                               // 15
  std::string vlm_model = default_vlm_model();                      // 16
  bool vlm_model_pull_consent = false;                              // 17
  std::optional<std::vector<std::string>> media_folders;            // 18, unset: platform defaults
  std::uint32_t claude_schedule_hour = kDefaultClaudeScheduleHour;  // 19
  std::optional<std::string> last_claude_run_date;                  // 20
  std::string audio_input_device;                                   // 21
  std::vector<Identity> identities;                                 // 22
  std::optional<std::string> active_identity_id;                    // 23
  std::vector<CloudSource> cloud_sources;                           // 24
  std::vector<DeviceSource> device_sources;                         // 25
  std::vector<AccountInfo> known_accounts;                          // 26
  std::optional<std::string> current_account_token;                 // 27, secret
  std::optional<std::string> current_account_id;                    // 28
  bool life_assets_migrated = false;                                // 29
  std::vector<std::string> completed_migrations;                    // 30
  bool show_hidden_photos = false;                                  // 31
  std::vector<LifeDomain> life_domains = default_life_domains();    // 32
  bool time_rollups_enabled = false;                                // 33
  std::string time_log_editor = default_time_log_editor();          // 34
  bool auto_delete_recording_after_transcription = false;           // 35
  bool vault_sync_commit = true;                                    // 36
  bool vault_sync_push = false;                                     // 37
  bool gpu_only_transcription = false;                              // 38
  bool cpu_only_transcription = false;                              // 39
  bool use_apple_speech_beta = false;                               // 40
  std::vector<BreadcrumbSource> breadcrumb_sources;                 // 41
  std::optional<AppFeatures> features;                              // 42, unset: the edition's own
  bool triage_enabled = false;                                      // 43
  std::string triage_model = default_triage_model();                // 44
  bool triage_auto_reminders = false;                               // 45
  std::uint32_t gpu_budget_gb = 0;                                  // 46
  std::string install_id;                                           // 47
  ClaudeBackend claude_backend = ClaudeBackend::anthropic;          // 48
  AgentHarnessKind agent_harness = AgentHarnessKind::claude;        // 49
  bool agent_harness_chosen = false;                                // 50
  std::string claude_ollama_model = default_claude_ollama_model();  // 51, alias key ollama_model
  bool use_local_claude = false;                                    // 52, written only when true
  VlmBackend vlm_backend = VlmBackend::ollama;                      // 53
  std::string claude_lantrel_model;                                 // 54, alias key lantrel_llm_model
  ProcessingPolicy processing_policy;                               // 55
  std::optional<std::string> dreamer_permission_mode;               // 56, unset or blank: auto
  PenroyAsks penroy_asks;                                           // 57
  std::optional<std::string> locale;                                // 58, written only when set
  bool life_films = true;                                           // 59
  bool operator==(const AppConfig&) const = default;
};

inline constexpr std::size_t kAppConfigFieldCount = 60;

// A new record, with a freshly generated install id.
AppConfig default_app_config();

// Two lower-case hexadecimal numbers without leading zeros joined by "-": the
// nanoseconds since 1970 (0 before 1970) and a random 64-bit number.
std::string generate_install_id();

// The field of a key: the 60 keys and the aliases `ollama_model` and
// `lantrel_llm_model`; any other key (letter case counts) has no field.
std::optional<std::size_t> app_config_field_index(std::string_view key);

// What a read found that the configuration service acts on: it writes the file back
// once when either is set (a generated id must stay; clear credentials must move).
struct AppConfigReadInfo {
  bool install_id_generated = false;  // the document had no install_id
  bool clear_secrets = false;         // a credential stood in the clear
};

// The record from an object or array node, credentials left as they stand (references
// unresolved; see resolve_secret_references in credentials.h). The entry points below
// build on it.
Result<AppConfig> read_app_config(const json::Reader& r, const json::Node& n,
                                  AppConfigReadInfo* info = nullptr);

// config.json text → record, credentials resolved through the OS secret store.
Result<AppConfig> parse_app_config(std::string_view text, AppConfigReadInfo* info = nullptr);
Result<AppConfig> app_config_from_json_text(std::string_view text, AppConfigReadInfo* info = nullptr);
// The same from an already parsed value (its errors carry no position).
Result<AppConfig> app_config_from_json_value(const nlohmann::json& value, AppConfigReadInfo* info = nullptr);

// The bytes of config.json: two-space indentation, `": "`, one member per line, no
// final line feed. Fails when a credential cannot be put into the secret store.
Result<std::string> write_app_config_json(const AppConfig& config);
// The same members and omissions as a JSON value (keys sorted), credentials as references.
Result<nlohmann::json> app_config_to_json_value(const AppConfig& config);

}  // namespace lumvale::config
