#include "core/models/config/credentials.h"

#include <gtest/gtest.h>

#include "core/models/config/testing_secrets.h"

namespace lumvale::config {
namespace {

using testing::MemorySecretStore;

// A record holding one credential of every kind, some of them empty or unset.
AppConfig with_credentials() {
  AppConfig c;
  c.install_id = "1a2b-3c4d";
  c.current_account_token = "current";
  c.cloud_sources = {CloudSource{.id = "icloud-1", .auth_token = "auth", .known_tokens = {"k0", "", "k2"}},
                     CloudSource{.id = "dropbox-2"}};
  c.known_accounts = {AccountInfo{.id = "a0", .token = ""}, AccountInfo{.id = "a1", .token = "acct"}};
  c.breadcrumb_sources = {
      BreadcrumbSource{.id = "b0", .source_type = breadcrumb::GitRepo{"/src"}},
      BreadcrumbSource{.id = "b1", .source_type = breadcrumb::SlackApi{"xoxb", {"general"}}}};
  return c;
}

std::string ref(std::string_view path) { return "lv-secret:1a2b-3c4d/" + std::string(path); }

TEST(Credentials, writing_puts_each_value_in_the_store_and_leaves_a_reference) {
  MemorySecretStore store;
  AppConfig config = with_credentials();
  auto stored = with_secret_references(config, store);
  ASSERT_TRUE(stored.has_value()) << stored.error().display();

  EXPECT_EQ(store.entries, (std::map<std::string, std::string>{
                               {"1a2b-3c4d/current_account_token", "current"},
                               {"1a2b-3c4d/cloud_sources/0/auth_token", "auth"},
                               {"1a2b-3c4d/cloud_sources/0/known_tokens/0", "k0"},
                               {"1a2b-3c4d/cloud_sources/0/known_tokens/2", "k2"},
                               {"1a2b-3c4d/known_accounts/1/token", "acct"},
                               {"1a2b-3c4d/breadcrumb_sources/1/token", "xoxb"},
                           }));
  EXPECT_EQ(stored->current_account_token, ref("current_account_token"));
  EXPECT_EQ(stored->cloud_sources[0].known_tokens,
            (std::vector<std::string>{ref("cloud_sources/0/known_tokens/0"), "",
                                      ref("cloud_sources/0/known_tokens/2")}));
  EXPECT_EQ(stored->cloud_sources[1].auth_token, std::nullopt);  // unset stays unset
  EXPECT_EQ(stored->known_accounts[0].token, "");                // empty stays empty
  EXPECT_EQ(std::get<breadcrumb::SlackApi>(stored->breadcrumb_sources[1].source_type).token,
            ref("breadcrumb_sources/1/token"));
  EXPECT_EQ(config, with_credentials());  // the record itself is not changed

  bool clear = false;
  ASSERT_TRUE(resolve_secret_references(*stored, store, &clear).has_value());
  EXPECT_EQ(*stored, config);
  EXPECT_FALSE(clear);
}

TEST(Credentials, reading_flags_clear_values_and_unsets_dangling_references) {
  MemorySecretStore store;
  AppConfig config = with_credentials();
  config.current_account_token = ref("current_account_token");     // entry gone
  config.known_accounts[1].token = ref("known_accounts/1/token");  // entry gone
  config.cloud_sources[0].auth_token = ref("somewhere/else");
  store.entries["1a2b-3c4d/somewhere/else"] = "found";

  bool clear = false;
  ASSERT_TRUE(resolve_secret_references(config, store, &clear).has_value());
  EXPECT_EQ(config.current_account_token, std::nullopt);
  EXPECT_EQ(config.known_accounts[1].token, "");
  EXPECT_EQ(config.cloud_sources[0].auth_token, "found");
  EXPECT_EQ(config.cloud_sources[0].known_tokens[0], "k0");  // in the clear: kept as the value
  EXPECT_TRUE(clear);
}

TEST(Credentials, a_store_failure_fails_the_read_or_the_write) {
  MemorySecretStore store;
  store.fail_put = true;
  auto stored = with_secret_references(with_credentials(), store);
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().display(),
            "Failed to store the credentials in the secret store: the keyring is locked");

  store.fail_get = true;
  AppConfig config = with_credentials();
  config.cloud_sources[0].auth_token = ref("cloud_sources/0/auth_token");
  auto resolved = resolve_secret_references(config, store);
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(
      resolved.error().display(),
      "Failed to read the credentials from the secret store: the keyring is locked");
}

// Through config.json and the OS store (its file form, in a private home).
TEST(Credentials, a_dangling_reference_in_config_json_reads_as_unset_or_empty) {
  testing::PrivateSecretHome home;
  auto config = parse_app_config(
      R"({"onboarding_complete":true,"onboarding_step":0,"selected_assets":[],"photos_permission_granted":false,)"
      R"("full_disk_access_granted":false,"current_account_token":"lv-secret:gone/current_account_token",)"
      R"("known_accounts":[{"id":"a","name":"A","token":"lv-secret:gone/known_accounts/0/token","token_source":"s",)"
      R"("first_seen":"f","last_seen":"l"}]})");
  ASSERT_TRUE(config.has_value()) << config.error().display();
  EXPECT_EQ(config->current_account_token, std::nullopt);
  EXPECT_EQ(config->known_accounts[0].token, "");
}

TEST(Credentials, a_store_that_cannot_be_written_fails_the_config_write) {
  testing::PrivateSecretHome home;
  lumvale::testing::TempDir dir;
  platform::testing::ScopedEnv env;
  env.set("XDG_DATA_HOME", dir.write("not-a-folder", "x").string());
  platform::reset_secret_store_for_tests();

  AppConfig config = with_credentials();
  auto text = write_app_config_json(config);
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(text.error().display().starts_with(
      "Failed to store the credentials in the secret store: "))
      << text.error().display();
  config.current_account_token.reset();
  config.cloud_sources.clear();
  config.known_accounts.clear();
  config.breadcrumb_sources.clear();
  EXPECT_TRUE(write_app_config_json(config).has_value());  // nothing to store: the store is not touched
}

}  // namespace
}  // namespace lumvale::config
