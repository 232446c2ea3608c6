// The companion records of config.json: identities, sources, partitions, accounts,
// life domains, feature switches and penroy asks.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "core/models/config/account_info.h"
#include "core/models/config/app_features.h"
#include "core/models/config/identity.h"
#include "core/models/config/life_domain.h"

namespace lumvale::config {
namespace {

// The error of reading `text` with `read`, or a marker when it reads.
template <class T>
std::string error_of(Result<T> (*read)(std::string_view), std::string_view text) {
  auto r = read(text);
  return r ? "(read without error)" : r.error().display();
}

template <class T>
T read_ok(Result<T> (*read)(std::string_view), std::string_view text) {
  auto r = read(text);
  EXPECT_TRUE(r.has_value()) << r.error().display();
  return r.value_or(T{});
}

struct Case {
  std::function<std::string(std::string_view)> error_of;
  std::string input;
  std::string expected;
};

auto reader(auto read) {
  return [read](std::string_view text) { return error_of(read, text); };
}

TEST(CompanionRecords, reading_errors_name_the_fault_and_its_place) {
  const auto identity = reader(identity_from_json_text);
  const auto cloud = reader(cloud_source_from_json_text);
  const auto device = reader(device_source_from_json_text);
  const auto partition = reader(partition_from_json_text);
  const auto account = reader(account_info_from_json_text);
  const auto domain = reader(life_domain_from_json_text);
  const auto features = reader(app_features_from_json_text);
  const auto asks = reader(penroy_asks_from_json_text);
  const Case cases[] = {
      {identity, R"({"id":"a","display_name":"A"})", "missing field `created_at` at line 1 column 29"},
      {identity, R"({"display_name":"A"})", "missing field `id` at line 1 column 20"},
      {identity, R"({"id":"a","display_name":"A","created_at":"t","is_default":null})",
       "invalid type: null, expected a boolean at line 1 column 63"},
      {identity, R"({"id":"a","display_name":"A","created_at":"t","is_default":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 65"},
      {identity, R"({"id":"a","display_name":"A","created_at":5})",
       "invalid type: integer `5`, expected a string at line 1 column 43"},
      {identity, R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {identity, R"(["a","A"])",
       "invalid length 2, expected struct Identity with 5 elements at line 1 column 9"},
      {identity, R"(["a","A","t",false,null,1])", "trailing characters at line 1 column 24"},
      {identity, R"("me")", "invalid type: string \"me\", expected struct Identity at line 1 column 4"},
      {cloud, R"({"id":"i","identity_id":"me","provider":"icloud","label":"L","created_at":"t"})",
       "missing field `last_seen` at line 1 column 78"},
      {cloud, R"({"known_tokens":null})", "invalid type: null, expected a sequence at line 1 column 20"},
      // In the array form an optional text without a default must be given (null allowed).
      {cloud, R"(["i","me","icloud","L"])",
       "invalid length 4, expected struct CloudSource with 9 elements at line 1 column 23"},
      {device, R"({"id":"d","identity_id":"me","device_name":"d","label":"D"})",
       "missing field `created_at` at line 1 column 59"},
      {device, R"({"partitions":[{"mount_point":"/m"}]})", "missing field `name` at line 1 column 35"},
      {device, R"(["d","me","d","D",[],"t"])",
       "invalid length 6, expected struct DeviceSource with 7 elements at line 1 column 25"},
      {partition, "{}", "missing field `name` at line 1 column 2"},
      {partition, "[]", "invalid length 0, expected struct Partition with 3 elements at line 1 column 2"},
      {account, R"({"id":"a","name":"A","token":"x","first_seen":"t","last_seen":"t"})",
       "missing field `token_source` at line 1 column 66"},
      {account, R"({"folder_name":null})", "invalid type: null, expected a string at line 1 column 19"},
      // folder_name takes its default, then the token is missing.
      {account, R"(["a","A"])",
       "invalid length 3, expected struct AccountInfo with 7 elements at line 1 column 9"},
      {account, R"({"token":"x","token":"y"})", "duplicate field `token` at line 1 column 20"},
      {domain, R"({"name":"H","description":"d"})", "missing field `check_in` at line 1 column 30"},
      {domain, R"({"icon":null})", "invalid type: null, expected a string at line 1 column 12"},
      {domain, R"(["a","b"])",
       "invalid length 2, expected struct LifeDomain with 4 elements at line 1 column 9"},
      {domain, R"({"icon":"x","icon":"y"})", "duplicate field `icon` at line 1 column 18"},
      {domain, R"(["a","b","c","d","e"])", "trailing characters at line 1 column 17"},
      {features, R"({"claude_code":1})", "invalid type: integer `1`, expected a boolean at line 1 column 16"},
      {features, R"("x")", "invalid type: string \"x\", expected struct AppFeatures at line 1 column 3"},
      {asks, R"({"silenced":null})", "invalid type: null, expected a boolean at line 1 column 16"},
      {asks, R"({"silenced_at":5})", "invalid type: integer `5`, expected a string at line 1 column 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(c.error_of(c.input), c.expected);
  }
}

TEST(CompanionRecords, missing_members_take_their_defaults_and_are_written_back) {
  Identity identity =
      read_ok(identity_from_json_text, R"({"id":"me","display_name":"Me","created_at":"t","x":1})");
  EXPECT_EQ(
      write_identity_json(identity).dump(),
      R"({"id":"me","display_name":"Me","created_at":"t","is_default":false,"demo_dataset_root":null})");
  EXPECT_EQ(read_ok(identity_from_json_text, R"(["me","Me","t"])"), identity);
  // An empty demo folder is still a demo folder.
  EXPECT_EQ(read_ok(identity_from_json_text,
                    R"({"id":"d","display_name":"D","created_at":"t","demo_dataset_root":""})")
                .demo_dataset_root,
            "");

  CloudSource cloud =
      read_ok(cloud_source_from_json_text,
              R"({"id":"i","identity_id":"me","provider":"icloud","label":"L","created_at":"t",)"
              R"("last_seen":"u"})");
  EXPECT_EQ(write_cloud_source_json(cloud).dump(),
            R"({"id":"i","identity_id":"me","provider":"icloud","label":"L","auth_token":null,)"
            R"("known_tokens":[],"content_types":[],"created_at":"t","last_seen":"u"})");

  DeviceSource device =
      read_ok(device_source_from_json_text,
              R"({"id":"d","identity_id":"me","device_name":"d","label":"D","created_at":"t"})");
  EXPECT_TRUE(device.partitions.empty());
  EXPECT_FALSE(device.last_seen);
  device.partitions.push_back(read_ok(partition_from_json_text, R"({"name":"main"})"));
  EXPECT_EQ(
      write_device_source_json(device).dump(),
      R"({"id":"d","identity_id":"me","device_name":"d","label":"D",)"
      R"("partitions":[{"name":"main","mount_point":null,"volume_uuid":null}],"created_at":"t","last_seen":null})");

  AccountInfo account =
      read_ok(account_info_from_json_text,
              R"({"id":"a","name":"A","token":"x","token_source":"s","first_seen":"f","last_seen":"l"})");
  EXPECT_EQ(
      write_account_info_json(account).dump(),
      R"({"id":"a","name":"A","folder_name":"","token":"x","token_source":"s","first_seen":"f","last_seen":"l"})");

  LifeDomain domain =
      read_ok(life_domain_from_json_text, R"({"name":"H","description":"d","check_in":"weekly","z":[]})");
  EXPECT_EQ(write_life_domain_json(domain).dump(),
            R"({"name":"H","description":"d","check_in":"weekly","icon":""})");
  EXPECT_EQ(read_ok(life_domain_from_json_text, R"(["H","d","weekly",""])"), domain);

  EXPECT_EQ(read_ok(app_features_from_json_text, "{}"), AppFeatures{});
  EXPECT_EQ(read_ok(penroy_asks_from_json_text, "{}"), PenroyAsks{});
  EXPECT_EQ(read_ok(penroy_asks_from_json_text, R"({"silenced_at":null})"), PenroyAsks{});
  EXPECT_EQ(write_penroy_asks_json(PenroyAsks{}).dump(),
            R"({"silenced":false,"silenced_at":null,"silenced_reason":null})");
  EXPECT_EQ(
      write_app_features_json(AppFeatures{.capture_photos = true}).dump(),
      R"({"capture_voice_memos":false,"capture_photos":true,"capture_videos":false,"capture_time_logs":false,)"
      R"("capture_breadcrumbs":false,"transcribe_audio":false,"caption_photos":false,"generate_rollups":false,)"
      R"("time_reporting":false,"claude_code":false})");
}

TEST(CompanionRecords, value_forms_sort_keys_and_read_back_equal) {
  Identity identity{"me", "Me", "t", true, std::nullopt};
  nlohmann::json value = identity_to_json_value(identity);
  EXPECT_EQ(value.dump(),
            R"({"created_at":"t","demo_dataset_root":null,"display_name":"Me","id":"me","is_default":true})");
  EXPECT_EQ(identity_from_json_value(value), identity);

  DeviceSource device{"d", "me", "d", "D", {Partition{"p", "/m", std::nullopt}}, "t", "u"};
  EXPECT_EQ(device_source_from_json_value(device_source_to_json_value(device)), device);
  CloudSource cloud{"c", "me", "icloud", "L", "tok", {"a"}, {"photos"}, "t", "u"};
  EXPECT_EQ(cloud_source_from_json_value(cloud_source_to_json_value(cloud)), cloud);
  PenroyAsks asks{true, "t", "r"};
  EXPECT_EQ(penroy_asks_from_json_value(penroy_asks_to_json_value(asks)), asks);

  auto missing = identity_from_json_value(nlohmann::json::parse(R"({"id":"me"})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "missing field `display_name`");
}

TEST(CompanionRecords, partition_inputs_fail_as_a_whole_on_the_first_bad_element) {
  auto list = mcp_partitions_from_json_value(
      nlohmann::json::parse(R"([{"name":"Main"},{"name":"B","volume_uuid":"u"}])"));
  ASSERT_TRUE(list.has_value()) << list.error().display();
  EXPECT_EQ(*list,
            (std::vector<McpPartitionInput>{{"Main", std::nullopt, std::nullopt}, {"B", std::nullopt, "u"}}));
  EXPECT_EQ(mcp_partitions_from_json_value(nlohmann::json::array()), std::vector<McpPartitionInput>{});

  const std::pair<const char*, const char*> cases[] = {
      {R"([{"name":"a"},{"mount_point":"/m"}])", "missing field `name`"},
      {R"(["main"])", "invalid type: string \"main\", expected struct McpPartitionInput"},
      {R"({"name":"a"})", "invalid type: map, expected a sequence"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    auto r = mcp_partitions_from_json_value(nlohmann::json::parse(input));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), expected);
  }
}

TEST(LifeDomains, the_nine_defaults_in_order_with_the_full_family_emoji) {
  auto domains = default_life_domains();
  std::vector<std::string> names;
  for (const auto& d : domains) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Health", "Social", "Family", "Career", "Hobbies", "Home",
                                             "Finances", "Business", "Living Life"}));
  // U+1F468 U+200D U+1F469 U+200D U+1F467: one 18-byte sequence.
  EXPECT_EQ(domains[2].icon, "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7");
  EXPECT_EQ(domains[8],
            (LifeDomain{"Living Life", "Collecting memories, reflecting on the past, life moments", "default",
                        "\xE2\x9C\xA8"}));
  EXPECT_EQ(domains[7].check_in, "as_needed");
  // Written as UTF-8 and read back unchanged.
  EXPECT_EQ(life_domain_from_json_text(write_life_domain_json(domains[2]).dump(-1, ' ', false)), domains[2]);
}

}  // namespace
}  // namespace lumvale::config
