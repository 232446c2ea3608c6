#include "core/models/config/app_config.h"

#include <nlohmann/json.hpp>

#include "core/models/config/credentials.h"
#include "core/models/config/read_util.h"

namespace lumvale::config {

namespace {

using json::Absent;
using json::defaulted;
using json::required;

// The 60 fields in record order. Five are required in both forms; every other field
// takes its value for a missing key, also when the array form ends before it.
constexpr json::FieldSpec kFields[kAppConfigFieldCount] = {
    required("onboarding_complete"),
    required("onboarding_step"),
    defaulted("lumvale_path"),
    defaulted("notes_path_override"),
    defaulted("registry_path_override"),
    defaulted("media_path_override"),
    defaulted("vault_path"),
    required("selected_assets"),
    required("photos_permission_granted"),
    required("full_disk_access_granted"),
    defaulted("active_tab"),
    defaulted("journal_path"),
    defaulted("whisper_model"),
    defaulted("whisper_language"),
    defaulted("whisper_translate"),
    defaulted("whisper_initial_prompt"),
    defaulted("vlm_model"),
    defaulted("vlm_model_pull_consent"),
    defaulted("media_folders"),
    defaulted("claude_schedule_hour"),
    defaulted("last_claude_run_date"),
    defaulted("audio_input_device"),
    defaulted("identities"),
    defaulted("active_identity_id"),
    defaulted("cloud_sources"),
    defaulted("device_sources"),
    defaulted("known_accounts"),
    defaulted("current_account_token"),
    defaulted("current_account_id"),
    defaulted("life_assets_migrated"),
    defaulted("completed_migrations"),
    defaulted("show_hidden_photos"),
    defaulted("life_domains"),
    defaulted("time_rollups_enabled"),
    defaulted("time_log_editor"),
    defaulted("auto_delete_recording_after_transcription"),
    defaulted("vault_sync_commit"),
    defaulted("vault_sync_push"),
    defaulted("gpu_only_transcription"),
    defaulted("cpu_only_transcription"),
    defaulted("use_apple_speech_beta"),
    defaulted("breadcrumb_sources"),
    defaulted("features"),
    defaulted("triage_enabled"),
    defaulted("triage_model"),
    defaulted("triage_auto_reminders"),
    defaulted("gpu_budget_gb"),
    defaulted("install_id"),
    defaulted("claude_backend"),
    defaulted("agent_harness"),
    defaulted("agent_harness_chosen"),
    {"claude_ollama_model", Absent::defaulted, Absent::defaulted, "ollama_model"},
    defaulted("use_local_claude"),
    defaulted("vlm_backend"),
    {"claude_lantrel_model", Absent::defaulted, Absent::defaulted, "lantrel_llm_model"},
    defaulted("processing_policy"),
    defaulted("dreamer_permission_mode"),
    defaulted("penroy_asks"),
    defaulted("locale"),
    defaulted("life_films"),
};

constexpr std::size_t kInstallIdField = 47;

template <class T, class ReadElement>
Result<void> read_list_into(const json::Reader& r, const json::Node& n, std::vector<T>& out,
                            ReadElement read) {
  return detail::assign(out, r.read_list<T>(n, [&](const json::Node& e) { return read(r, e); }));
}

Result<void> read_field(const json::Reader& r, std::size_t i, const json::Node& v, AppConfig& c) {
  using detail::assign;
  switch (i) {
    case 0:
      return assign(c.onboarding_complete, r.read_bool(v));
    case 1:
      return assign(c.onboarding_step, r.read_i32(v));
    case 2:
      return assign(c.lumvale_path, r.read_string(v));
    case 3:
      return assign(c.notes_path_override, r.read_optional_string(v));
    case 4:
      return assign(c.registry_path_override, r.read_optional_string(v));
    case 5:
      return assign(c.media_path_override, r.read_optional_string(v));
    case 6:
      return assign(c.vault_path, r.read_string(v));
    case 7:
      return assign(c.selected_assets, r.read_string_list(v));
    case 8:
      return assign(c.photos_permission_granted, r.read_bool(v));
    case 9:
      return assign(c.full_disk_access_granted, r.read_bool(v));
    case 10:
      return assign(c.active_tab, r.read_string(v));
    case 11:
      return assign(c.journal_path, r.read_string(v));
    case 12:
      return assign(c.whisper_model, r.read_string(v));
    case 13:
      return assign(c.whisper_language, r.read_string(v));
    case 14:
      return assign(c.whisper_translate, r.read_bool(v));
    case 15:
      return assign(c.whisper_initial_prompt, r.read_string(v));
    case 16:
      return assign(c.vlm_model, r.read_string(v));
    case 17:
      return assign(c.vlm_model_pull_consent, r.read_bool(v));
    case 18:
      return assign(c.media_folders, detail::read_optional_string_list(r, v));
    case 19:
      return assign(c.claude_schedule_hour, r.read_u32(v));
    case 20:
      return assign(c.last_claude_run_date, r.read_optional_string(v));
    case 21:
      return assign(c.audio_input_device, r.read_string(v));
    case 22:
      return read_list_into(r, v, c.identities, read_identity);
    case 23:
      return assign(c.active_identity_id, r.read_optional_string(v));
    case 24:
      return read_list_into(r, v, c.cloud_sources, read_cloud_source);
    case 25:
      return read_list_into(r, v, c.device_sources, read_device_source);
    case 26:
      return read_list_into(r, v, c.known_accounts, read_account_info);
    case 27:
      return assign(c.current_account_token, r.read_optional_string(v));
    case 28:
      return assign(c.current_account_id, r.read_optional_string(v));
    case 29:
      return assign(c.life_assets_migrated, r.read_bool(v));
    case 30:
      return assign(c.completed_migrations, r.read_string_list(v));
    case 31:
      return assign(c.show_hidden_photos, r.read_bool(v));
    case 32:
      return read_list_into(r, v, c.life_domains, read_life_domain);
    case 33:
      return assign(c.time_rollups_enabled, r.read_bool(v));
    case 34:
      return assign(c.time_log_editor, r.read_string(v));
    case 35:
      return assign(c.auto_delete_recording_after_transcription, r.read_bool(v));
    case 36:
      return assign(c.vault_sync_commit, r.read_bool(v));
    case 37:
      return assign(c.vault_sync_push, r.read_bool(v));
    case 38:
      return assign(c.gpu_only_transcription, r.read_bool(v));
    case 39:
      return assign(c.cpu_only_transcription, r.read_bool(v));
    case 40:
      return assign(c.use_apple_speech_beta, r.read_bool(v));
    case 41:
      return read_list_into(r, v, c.breadcrumb_sources, read_breadcrumb_source);
    case 42:
      if (v.is_null()) {
        c.features.reset();
        return {};
      }
      return assign(c.features, read_app_features(r, v));
    case 43:
      return assign(c.triage_enabled, r.read_bool(v));
    case 44:
      return assign(c.triage_model, r.read_string(v));
    case 45:
      return assign(c.triage_auto_reminders, r.read_bool(v));
    case 46:
      return assign(c.gpu_budget_gb, r.read_u32(v));
    case 47:
      return assign(c.install_id, r.read_string(v));
    case 48:
      return assign(c.claude_backend, read_claude_backend(r, v));
    case 49:
      return assign(c.agent_harness, read_agent_harness(r, v));
    case 50:
      return assign(c.agent_harness_chosen, r.read_bool(v));
    case 51:
      return assign(c.claude_ollama_model, r.read_string(v));
    case 52:
      return assign(c.use_local_claude, r.read_bool(v));
    case 53:
      return assign(c.vlm_backend, read_vlm_backend(r, v));
    case 54:
      return assign(c.claude_lantrel_model, r.read_string(v));
    case 55:
      return assign(c.processing_policy, read_processing_policy(r, v));
    case 56:
      return assign(c.dreamer_permission_mode, r.read_optional_string(v));
    case 57:
      return assign(c.penroy_asks, read_penroy_asks(r, v));  // null is refused
    case 58:
      return assign(c.locale, r.read_optional_string(v));
    case 59:
      return assign(c.life_films, r.read_bool(v));
  }
  LV_ASSERT(false, "field index out of range");
  return {};
}

template <class J>
J optional_list(const std::optional<std::vector<std::string>>& v) {
  return v ? J(*v) : J(nullptr);
}

template <class J, class T>
J list_of(const std::vector<T>& items) {
  J out = J::array();
  for (const T& item : items) out.push_back(to_json_as<J>(item));
  return out;
}

// Every field in record order; `use_local_claude` only when true, `locale` only when set.
template <class J>
J app_config_json(const AppConfig& c) {
  J o = J::object();
  o["onboarding_complete"] = c.onboarding_complete;
  o["onboarding_step"] = c.onboarding_step;
  o["lumvale_path"] = c.lumvale_path;
  o["notes_path_override"] = detail::optional_text<J>(c.notes_path_override);
  o["registry_path_override"] = detail::optional_text<J>(c.registry_path_override);
  o["media_path_override"] = detail::optional_text<J>(c.media_path_override);
  o["vault_path"] = c.vault_path;
  o["selected_assets"] = c.selected_assets;
  o["photos_permission_granted"] = c.photos_permission_granted;
  o["full_disk_access_granted"] = c.full_disk_access_granted;
  o["active_tab"] = c.active_tab;
  o["journal_path"] = c.journal_path;
  o["whisper_model"] = c.whisper_model;
  o["whisper_language"] = c.whisper_language;
  o["whisper_translate"] = c.whisper_translate;
  o["whisper_initial_prompt"] = c.whisper_initial_prompt;
  o["vlm_model"] = c.vlm_model;
  o["vlm_model_pull_consent"] = c.vlm_model_pull_consent;
  o["media_folders"] = optional_list<J>(c.media_folders);
  o["claude_schedule_hour"] = c.claude_schedule_hour;
  o["last_claude_run_date"] = detail::optional_text<J>(c.last_claude_run_date);
  o["audio_input_device"] = c.audio_input_device;
  o["identities"] = list_of<J>(c.identities);
  o["active_identity_id"] = detail::optional_text<J>(c.active_identity_id);
  o["cloud_sources"] = list_of<J>(c.cloud_sources);
  o["device_sources"] = list_of<J>(c.device_sources);
  o["known_accounts"] = list_of<J>(c.known_accounts);
  o["current_account_token"] = detail::optional_text<J>(c.current_account_token);
  o["current_account_id"] = detail::optional_text<J>(c.current_account_id);
  o["life_assets_migrated"] = c.life_assets_migrated;
  o["completed_migrations"] = c.completed_migrations;
  o["show_hidden_photos"] = c.show_hidden_photos;
  o["life_domains"] = list_of<J>(c.life_domains);
  o["time_rollups_enabled"] = c.time_rollups_enabled;
  o["time_log_editor"] = c.time_log_editor;
  o["auto_delete_recording_after_transcription"] = c.auto_delete_recording_after_transcription;
  o["vault_sync_commit"] = c.vault_sync_commit;
  o["vault_sync_push"] = c.vault_sync_push;
  o["gpu_only_transcription"] = c.gpu_only_transcription;
  o["cpu_only_transcription"] = c.cpu_only_transcription;
  o["use_apple_speech_beta"] = c.use_apple_speech_beta;
  o["breadcrumb_sources"] = list_of<J>(c.breadcrumb_sources);
  o["features"] = c.features ? to_json_as<J>(*c.features) : J(nullptr);
  o["triage_enabled"] = c.triage_enabled;
  o["triage_model"] = c.triage_model;
  o["triage_auto_reminders"] = c.triage_auto_reminders;
  o["gpu_budget_gb"] = c.gpu_budget_gb;
  o["install_id"] = c.install_id;
  o["claude_backend"] = to_json_as<J>(c.claude_backend);
  o["agent_harness"] = to_json_as<J>(c.agent_harness);
  o["agent_harness_chosen"] = c.agent_harness_chosen;
  o["claude_ollama_model"] = c.claude_ollama_model;
  if (c.use_local_claude) o["use_local_claude"] = true;
  o["vlm_backend"] = to_json_as<J>(c.vlm_backend);
  o["claude_lantrel_model"] = c.claude_lantrel_model;
  o["processing_policy"] = to_json_as<J>(c.processing_policy);
  o["dreamer_permission_mode"] = detail::optional_text<J>(c.dreamer_permission_mode);
  o["penroy_asks"] = to_json_as<J>(c.penroy_asks);
  if (c.locale) o["locale"] = *c.locale;
  o["life_films"] = c.life_films;
  return o;
}

// Reads the root and resolves its credentials through the OS secret store.
Result<AppConfig> read_resolved(const json::Reader& r, const json::Node& n, AppConfigReadInfo* info) {
  LV_ASSIGN_OR_RETURN(AppConfig config, read_app_config(r, n, info), "");
  bool clear = false;
  LV_RETURN_IF_ERROR(resolve_secret_references(config, os_secret_store(), &clear), "");
  if (info && clear) info->clear_secrets = true;
  return config;
}

}  // namespace

std::optional<std::size_t> app_config_field_index(std::string_view key) {
  int i = json::Reader::field_index(kFields, key);
  if (i < 0) return std::nullopt;
  return static_cast<std::size_t>(i);
}

Result<AppConfig> read_app_config(const json::Reader& r, const json::Node& n, AppConfigReadInfo* info) {
  AppConfig config;
  auto done = r.read_record(
      n, "struct AppConfig", kFields,
      [&](std::size_t i, const json::Node& v) { return read_field(r, i, v, config); },
      [&](std::size_t i) {
        // Every other default is already in place; a missing id is made afresh.
        if (i != kInstallIdField) return;
        config.install_id = generate_install_id();
        if (info) info->install_id_generated = true;
      });
  if (!done) return std::unexpected(std::move(done.error()));
  return config;
}

Result<AppConfig> parse_app_config(std::string_view text, AppConfigReadInfo* info) {
  return detail::read_text(
      text, [&](const json::Reader& r, const json::Node& n) { return read_resolved(r, n, info); });
}

Result<AppConfig> app_config_from_json_text(std::string_view text, AppConfigReadInfo* info) {
  return parse_app_config(text, info);
}

Result<AppConfig> app_config_from_json_value(const nlohmann::json& value, AppConfigReadInfo* info) {
  return detail::read_value(
      value, [&](const json::Reader& r, const json::Node& n) { return read_resolved(r, n, info); });
}

Result<std::string> write_app_config_json(const AppConfig& config) {
  LV_ASSIGN_OR_RETURN(AppConfig stored, with_secret_references(config, os_secret_store()), "");
  // nlohmann's layout at indent 2 is config.json's: `": "`, one member per line, [] and
  // {} when empty, UTF-8 unescaped, control characters as lower-case \u00xx.
  return app_config_json<nlohmann::ordered_json>(stored).dump(2, ' ', false,
                                                              nlohmann::json::error_handler_t::replace);
}

Result<nlohmann::json> app_config_to_json_value(const AppConfig& config) {
  LV_ASSIGN_OR_RETURN(AppConfig stored, with_secret_references(config, os_secret_store()), "");
  return app_config_json<nlohmann::json>(stored);
}

}  // namespace lumvale::config
