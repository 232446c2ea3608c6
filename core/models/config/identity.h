// The identities of the person and their sources: `Identity`, `CloudSource`,
// `DeviceSource` with its `Partition` records, and `McpPartitionInput`, the form in
// which the tool server's add_device_source takes each partition (read only).
//
// Read from an object (unknown keys skipped, a key given twice refused) or an array
// of the values in member order; written with every member in member order, unset
// optional texts as null. `auth_token` and `known_tokens` of a CloudSource are
// credentials: these codecs take and give the values; the AppConfig codec puts them
// into the secret store (credentials.h).
//
// `write_*_json` gives the value in record order (an ordered_json: the text form, which
// the AppConfig writer lays out); `*_to_json_value` the same with sorted keys.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json/reader.h"

namespace lumvale::config {

struct Identity {
  std::string id;
  std::string display_name;
  std::string created_at;
  bool is_default = false;
  std::optional<std::string> demo_dataset_root;  // set (even empty) on a demo identity
  bool operator==(const Identity&) const = default;
};

struct CloudSource {
  std::string id;
  std::string identity_id;
  std::string provider;  // "icloud", "google-drive", ...
  std::string label;
  std::optional<std::string> auth_token;  // secret
  std::vector<std::string> known_tokens;  // secrets
  std::vector<std::string> content_types;
  std::string created_at;
  std::string last_seen;
  bool operator==(const CloudSource&) const = default;
};

struct Partition {
  std::string name;
  std::optional<std::string> mount_point;
  std::optional<std::string> volume_uuid;
  bool operator==(const Partition&) const = default;
};

struct DeviceSource {
  std::string id;
  std::string identity_id;
  std::string device_name;
  std::string label;
  std::vector<Partition> partitions;
  std::string created_at;
  std::optional<std::string> last_seen;
  bool operator==(const DeviceSource&) const = default;
};

// A partition as add_device_source is given it; `name` is made into a slug when stored.
struct McpPartitionInput {
  std::string name;
  std::optional<std::string> mount_point;
  std::optional<std::string> volume_uuid;
  bool operator==(const McpPartitionInput&) const = default;
};

Result<Identity> read_identity(const json::Reader& r, const json::Node& n);
nlohmann::ordered_json write_identity_json(const Identity& x);
nlohmann::json identity_to_json_value(const Identity& x);
Result<Identity> identity_from_json_text(std::string_view text);
Result<Identity> identity_from_json_value(const nlohmann::json& value);

Result<CloudSource> read_cloud_source(const json::Reader& r, const json::Node& n);
nlohmann::ordered_json write_cloud_source_json(const CloudSource& x);
nlohmann::json cloud_source_to_json_value(const CloudSource& x);
Result<CloudSource> cloud_source_from_json_text(std::string_view text);
Result<CloudSource> cloud_source_from_json_value(const nlohmann::json& value);

Result<DeviceSource> read_device_source(const json::Reader& r, const json::Node& n);
nlohmann::ordered_json write_device_source_json(const DeviceSource& x);
nlohmann::json device_source_to_json_value(const DeviceSource& x);
Result<DeviceSource> device_source_from_json_text(std::string_view text);
Result<DeviceSource> device_source_from_json_value(const nlohmann::json& value);

Result<Partition> read_partition(const json::Reader& r, const json::Node& n);
nlohmann::ordered_json write_partition_json(const Partition& x);
nlohmann::json partition_to_json_value(const Partition& x);
Result<Partition> partition_from_json_text(std::string_view text);
Result<Partition> partition_from_json_value(const nlohmann::json& value);

Result<McpPartitionInput> read_mcp_partition_input(const json::Reader& r, const json::Node& n);
// The `partitions` argument of add_device_source: an array read element by element;
// the first element that fails fails the list.
Result<std::vector<McpPartitionInput>> mcp_partitions_from_json_value(const nlohmann::json& value);

// The JSON value of a record, `J` being nlohmann::json (keys sorted) or
// nlohmann::ordered_json (record order). Instantiated for both.
template <class J>
J to_json_as(const Identity& x);
template <class J>
J to_json_as(const CloudSource& x);
template <class J>
J to_json_as(const DeviceSource& x);
template <class J>
J to_json_as(const Partition& x);

}  // namespace lumvale::config
