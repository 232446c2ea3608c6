#include "core/models/config/app_config.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <set>

#include "core/models/config/testing_secrets.h"
#include "core/testing/temp_dir.h"

namespace lumvale::config {
namespace {

using lumvale::testing::read_file;

std::filesystem::path testdata(std::string_view name) {
  return std::filesystem::path(LV_SOURCE_DIR) / "core/models/config/testdata" / name;
}

// Compares with a golden file; LV_UPDATE_GOLDEN=1 rewrites it instead.
void expect_golden(std::string_view name, const std::string& actual) {
  if (std::getenv("LV_UPDATE_GOLDEN")) {
    std::ofstream(testdata(name), std::ios::binary) << actual;
    return;
  }
  EXPECT_EQ(actual, read_file(testdata(name))) << "golden file " << name;
}

AppConfig parse_ok(std::string_view text, AppConfigReadInfo* info = nullptr) {
  auto config = parse_app_config(text, info);
  EXPECT_TRUE(config.has_value()) << config.error().display();
  return config.value_or(AppConfig{});
}

std::string write_ok(const AppConfig& config) {
  auto text = write_app_config_json(config);
  EXPECT_TRUE(text.has_value()) << text.error().display();
  return text.value_or("");
}

std::string parse_error(std::string_view text) {
  auto config = parse_app_config(text);
  if (config) return "(read without error)";
  return config.error().display();
}

// The five required keys, on one line; `extra` is spliced in before them.
std::string with_required(std::string_view extra = "") {
  return std::string("{") + std::string(extra) +
         R"("onboarding_complete":true,"onboarding_step":0,"selected_assets":[],)"
         R"("photos_permission_granted":false,"full_disk_access_granted":false})";
}

class AppConfigFile : public ::testing::Test {
 protected:
  testing::PrivateSecretHome home_;
};

TEST_F(AppConfigFile, required_keys_alone_read_as_a_new_record_and_write_every_field) {
  AppConfigReadInfo info;
  AppConfig config = parse_ok(read_file(testdata("minimal_input.json")), &info);
  EXPECT_FALSE(info.install_id_generated);
  EXPECT_FALSE(info.clear_secrets);

  AppConfig expected;  // every field at its value for a missing key
  expected.onboarding_complete = true;
  expected.install_id = "18a4c2f1e0b9d3a7-5f3e2d1c0b4a6978";
  EXPECT_EQ(config, expected);
  EXPECT_TRUE(config.vault_sync_commit);
  EXPECT_TRUE(config.life_films);
  EXPECT_EQ(config.claude_schedule_hour, 23u);
  EXPECT_EQ(config.whisper_model, "large-v3-turbo");
  EXPECT_EQ(config.life_domains.size(), 9u);
  EXPECT_EQ(config.claude_backend, ClaudeBackend::anthropic);
  EXPECT_EQ(config.processing_policy, ProcessingPolicy{});

  std::string written = write_ok(config);
  expect_golden("minimal_output.json", written);
  EXPECT_EQ(write_ok(parse_ok(written)), written);
}

TEST_F(AppConfigFile, every_field_round_trips_and_credentials_leave_the_file) {
  AppConfigReadInfo info;
  AppConfig config = parse_ok(read_file(testdata("full_input.json")), &info);
  EXPECT_TRUE(info.clear_secrets);
  EXPECT_FALSE(info.install_id_generated);

  std::string written = write_ok(config);
  expect_golden("full_output.json", written);
  for (const char* secret : {"tok-cloud-current", "tok-cloud-old-1", "tok-cloud-old-2", "tok-account-1",
                             "tok-account-2", "tok-current-account", "xoxb-slack-secret"})
    EXPECT_EQ(written.find(secret), std::string::npos) << secret;

  AppConfigReadInfo reread_info;
  AppConfig reread = parse_ok(written, &reread_info);
  EXPECT_EQ(reread, config);
  EXPECT_FALSE(reread_info.clear_secrets);
  EXPECT_EQ(write_ok(reread), written);
}

TEST_F(AppConfigFile, full_input_reads_the_values_given) {
  AppConfig c = parse_ok(read_file(testdata("full_input.json")));
  EXPECT_EQ(c.claude_ollama_model, "qwen3-coder:480b-cloud");  // from the alias key
  EXPECT_EQ(c.claude_lantrel_model, "apple-fm");
  EXPECT_EQ(c.agent_harness, AgentHarnessKind::codex);
  EXPECT_EQ(c.onboarding_step, -3);
  EXPECT_EQ(c.claude_schedule_hour, 4294967295u);
  EXPECT_FALSE(c.life_films);  // "Life_Films" is not a key of the record
  EXPECT_EQ(c.current_account_token, "tok-current-account");
  ASSERT_EQ(c.cloud_sources.size(), 2u);
  EXPECT_EQ(c.cloud_sources[0].known_tokens,
            (std::vector<std::string>{"tok-cloud-old-1", "", "tok-cloud-old-2"}));
  EXPECT_EQ(c.known_accounts[1].folder_name, "");
  EXPECT_EQ(std::get<breadcrumb::SlackApi>(c.breadcrumb_sources[5].source_type).token, "xoxb-slack-secret");
  EXPECT_EQ(c.processing_policy, (ProcessingPolicy{PowerPolicy::ac_only, PowerPolicy::always,
                                                   PowerPolicy::always, PowerPolicy::always}));
  EXPECT_EQ(c.life_domains[0].icon, "\U0001F468\u200D\U0001F469\u200D\U0001F467");
  EXPECT_EQ(c.life_domains[1].icon, "");
}

struct ErrorCase {
  std::string input;
  std::string expected;
};

TEST_F(AppConfigFile, reading_errors_name_the_fault_and_where_reading_stopped) {
  const ErrorCase cases[] = {
      {"{}", "missing field `onboarding_complete` at line 1 column 2"},
      {R"({"onboarding_complete":true,"onboarding_step":0,"photos_permission_granted":false,)"
       R"("full_disk_access_granted":false})",
       "missing field `selected_assets` at line 1 column 115"},
      // Several missing: the first in record order.
      {R"({"photos_permission_granted":false})", "missing field `onboarding_complete` at line 1 column 35"},
      // An alias and its key are one field; the field's own key is named.
      {with_required(R"("claude_ollama_model":"a","ollama_model":"b",)"),
       "duplicate field `claude_ollama_model` at line 1 column 41"},
      {with_required(R"("lantrel_llm_model":"a","claude_lantrel_model":"b",)"),
       "duplicate field `claude_lantrel_model` at line 1 column 47"},
      // The repeat is refused before its value is looked at.
      {with_required(R"("vault_path":"a","vault_path":null,)"),
       "duplicate field `vault_path` at line 1 column 30"},
      {with_required(R"("vault_path":null,)"), "invalid type: null, expected a string at line 1 column 18"},
      {with_required(R"("whisper_translate":"yes",)"),
       "invalid type: string \"yes\", expected a boolean at line 1 column 26"},
      {with_required(R"("claude_schedule_hour":-1,)"),
       "invalid value: integer `-1`, expected u32 at line 1 column 26"},
      {with_required(R"("claude_schedule_hour":23.0,)"),
       "invalid type: floating point `23.0`, expected u32 at line 1 column 28"},
      {R"({"onboarding_complete":true,"onboarding_step":2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 56"},
      {with_required(R"("install_id":7,)"),
       "invalid type: integer `7`, expected a string at line 1 column 15"},
      {with_required(R"("selected_assets":null,)"),
       "invalid type: null, expected a sequence at line 1 column 23"},
      {with_required(R"("breadcrumb_sources":null,)"),
       "invalid type: null, expected a sequence at line 1 column 26"},
      {with_required(R"("life_domains":{},)"), "invalid type: map, expected a sequence at line 1 column 16"},
      // Companion records and enumerations refuse null; only a missing key takes the default.
      {with_required(R"("penroy_asks":null,)"),
       "invalid type: null, expected struct PenroyAsks at line 1 column 19"},
      {with_required(R"("processing_policy":null,)"),
       "invalid type: null, expected struct ProcessingPolicy at line 1 column 25"},
      {with_required(R"("features":"on",)"),
       "invalid type: string \"on\", expected struct AppFeatures at line 1 column 16"},
      {with_required(R"("claude_backend":null,)"),
       "invalid type: null, expected string or map at line 1 column 22"},
      {with_required(R"("agent_harness":1,)"),
       "invalid type: integer `1`, expected string or map at line 1 column 18"},
      {with_required(R"("vlm_backend":"Ollama",)"),
       "unknown variant `Ollama`, expected `ollama` or `lantrel` at line 1 column 23"},
      // An error inside a companion record fails the whole file at its own place.
      {with_required(R"("identities":[{"id":"me","display_name":"Me"}],)"),
       "missing field `created_at` at line 1 column 46"},
      {"{\n  \"onboarding_complete\": true,\n  \"identities\": [\n    {\"id\": 5}\n  ]\n}",
       "invalid type: integer `5`, expected a string at line 4 column 12"},
      // Not a record at all.
      {R"("{}")", "invalid type: string \"{}\", expected struct AppConfig at line 1 column 4"},
      {"42", "invalid type: integer `42`, expected struct AppConfig at line 1 column 2"},
      {"null", "invalid type: null, expected struct AppConfig at line 1 column 4"},
      {with_required() + " {}", "trailing characters at line 1 column 138"},
      // The array form: a required position past the end names that position.
      {"[]", "invalid length 0, expected struct AppConfig with 60 elements at line 1 column 2"},
      {"[true]", "invalid length 1, expected struct AppConfig with 60 elements at line 1 column 6"},
      {"[true,0]", "invalid length 7, expected struct AppConfig with 60 elements at line 1 column 8"},
      {R"([true,0,"",null,null,null,"",[],false])",
       "invalid length 9, expected struct AppConfig with 60 elements at line 1 column 38"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parse_error(c.input), c.expected);
  }
}

TEST_F(AppConfigFile, unknown_keys_are_skipped_but_must_hold_well_formed_json) {
  AppConfig config = parse_ok(with_required(R"("x":[1,{"deep":[null,{"deeper":{}}]}],"Vault_Path":"/v",)"));
  EXPECT_EQ(config.vault_path, "");  // letter case counts: not the vault_path key
  EXPECT_EQ(parse_error(R"({"x":[1,}]})"), "expected value at line 1 column 9");
  EXPECT_EQ(parse_error(""), "EOF while parsing a value at line 1 column 0");
}

TEST_F(AppConfigFile, aliases_nulls_and_omissions_follow_the_key_table) {
  AppConfig config = parse_ok(with_required(
      R"("ollama_model":"m1","lantrel_llm_model":"m2","media_folders":null,"features":null,)"
      R"("notes_path_override":null,"locale":null,"use_local_claude":false,"claude_schedule_hour":24,)"
      R"("life_domains":[],)"));
  EXPECT_EQ(config.claude_ollama_model, "m1");
  EXPECT_EQ(config.claude_lantrel_model, "m2");
  EXPECT_FALSE(config.media_folders);
  EXPECT_FALSE(config.features);
  EXPECT_FALSE(config.notes_path_override);
  EXPECT_FALSE(config.locale);
  EXPECT_EQ(config.claude_schedule_hour, 24u);  // no range check
  EXPECT_TRUE(config.life_domains.empty());     // only a missing key brings the defaults

  auto written = nlohmann::ordered_json::parse(write_ok(config));
  EXPECT_EQ(written["claude_ollama_model"], "m1");
  EXPECT_EQ(written["claude_lantrel_model"], "m2");
  EXPECT_FALSE(written.contains("ollama_model"));
  EXPECT_FALSE(written.contains("lantrel_llm_model"));
  EXPECT_TRUE(written["media_folders"].is_null());
  EXPECT_TRUE(written["features"].is_null());
  EXPECT_TRUE(written["notes_path_override"].is_null());
  EXPECT_FALSE(written.contains("locale"));
  EXPECT_FALSE(written.contains("use_local_claude"));
  EXPECT_EQ(written["life_domains"], nlohmann::ordered_json::array());
  EXPECT_EQ(written.size(), kAppConfigFieldCount - 2);
}

TEST_F(AppConfigFile, a_missing_install_id_is_generated_afresh_on_every_read) {
  AppConfigReadInfo first_info;
  AppConfig first = parse_ok(with_required(), &first_info);
  AppConfig second = parse_ok(with_required());
  EXPECT_TRUE(first_info.install_id_generated);
  EXPECT_NE(first.install_id, second.install_id);
  // Once written, the id stays.
  std::string written = write_ok(first);
  AppConfigReadInfo reread_info;
  EXPECT_EQ(parse_ok(written, &reread_info).install_id, first.install_id);
  EXPECT_FALSE(reread_info.install_id_generated);
}

TEST(AppConfig, install_ids_are_two_lower_case_hex_numbers) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    std::string id = generate_install_id();
    SCOPED_TRACE(id);
    auto dash = id.find('-');
    ASSERT_NE(dash, std::string::npos);
    for (std::string_view part :
         {std::string_view(id).substr(0, dash), std::string_view(id).substr(dash + 1)}) {
      ASSERT_FALSE(part.empty());
      EXPECT_TRUE(part == "0" || part.front() != '0');
      EXPECT_EQ(part.find_first_not_of("0123456789abcdef"), std::string_view::npos);
    }
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_NE(default_app_config().install_id, "");
}

TEST(AppConfig, key_table_maps_the_sixty_keys_and_two_aliases) {
  EXPECT_EQ(app_config_field_index("onboarding_complete"), 0u);
  EXPECT_EQ(app_config_field_index("life_films"), 59u);
  EXPECT_EQ(app_config_field_index("ollama_model"), 51u);
  EXPECT_EQ(app_config_field_index("claude_ollama_model"), 51u);
  EXPECT_EQ(app_config_field_index("lantrel_llm_model"), 54u);
  EXPECT_EQ(app_config_field_index("penroy_asks"), 57u);
  EXPECT_EQ(app_config_field_index("Life_Films"), std::nullopt);
  EXPECT_EQ(app_config_field_index(""), std::nullopt);
}

// The array form takes the values by position; keys and aliases play no part.
TEST_F(AppConfigFile, the_array_form_reads_values_by_position) {
  AppConfig ten = parse_ok(R"([true, 0, "", null, null, null, "", [], false, false])");
  AppConfig expected;
  expected.onboarding_complete = true;
  expected.install_id = ten.install_id;  // generated
  EXPECT_EQ(ten, expected);

  // Every field of a record (no credentials), in order.
  AppConfig full = parse_ok(read_file(testdata("minimal_input.json")));
  full.use_local_claude = true;
  full.locale = "fr";
  full.claude_ollama_model = "m";
  full.features = AppFeatures{.caption_photos = true};
  auto object = nlohmann::ordered_json::parse(write_ok(full));
  ASSERT_EQ(object.size(), kAppConfigFieldCount);
  auto array = nlohmann::ordered_json::array();
  for (auto& [key, value] : object.items()) array.push_back(value);
  EXPECT_EQ(parse_ok(array.dump()), full);

  array.push_back(1);
  std::string too_long = array.dump();
  EXPECT_EQ(parse_error(too_long),
            fmt::format("trailing characters at line 1 column {}", too_long.size() - 2));
}

TEST_F(AppConfigFile, the_value_form_has_sorted_keys_and_reads_back_equal) {
  AppConfig config = parse_ok(read_file(testdata("full_input.json")));
  auto value = app_config_to_json_value(config);
  ASSERT_TRUE(value.has_value()) << value.error().display();
  EXPECT_EQ(value->size(), kAppConfigFieldCount);  // use_local_claude true, locale set
  EXPECT_EQ(value->begin().key(), "active_identity_id");
  const auto& slack = (*value)["breadcrumb_sources"][5]["source_type"];
  EXPECT_EQ(slack.begin().key(), "channels");  // nested records sorted too
  EXPECT_TRUE(slack["token"].get<std::string>().starts_with("lv-secret:"));

  auto reread = app_config_from_json_value(*value);
  ASSERT_TRUE(reread.has_value()) << reread.error().display();
  EXPECT_EQ(*reread, config);

  // Omissions as in the text form.
  config.use_local_claude = false;
  config.locale.reset();
  value = app_config_to_json_value(config);
  ASSERT_TRUE(value.has_value());
  EXPECT_FALSE(value->contains("use_local_claude"));
  EXPECT_FALSE(value->contains("locale"));
}

TEST_F(AppConfigFile, value_form_errors_carry_no_position) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"onboarding_complete":true})", "missing field `onboarding_step`"},
      {"[true,0]", "invalid length 7, expected struct AppConfig with 60 elements"},
      {R"({"onboarding_complete":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"claude_schedule_hour":23.0})", "invalid type: floating point `23.0`, expected u32"},
      {"null", "invalid type: null, expected struct AppConfig"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    auto config = app_config_from_json_value(nlohmann::json::parse(input));
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().display(), expected);
  }
}

}  // namespace
}  // namespace lumvale::config
