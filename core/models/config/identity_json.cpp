#include "core/models/config/identity.h"

#include <nlohmann/json.hpp>

#include "core/models/config/read_util.h"

namespace lumvale::config {

namespace {

// In the array form a field "with a default" may be left off the end; an optional
// text without one must be present (null allowed).
constexpr json::FieldSpec kIdentityFields[] = {
    json::required("id"),          json::required("display_name"),       json::required("created_at"),
    json::defaulted("is_default"), json::defaulted("demo_dataset_root"),
};

constexpr json::FieldSpec kCloudSourceFields[] = {
    json::required("id"),
    json::required("identity_id"),
    json::required("provider"),
    json::required("label"),
    json::optional_field("auth_token"),
    json::defaulted("known_tokens"),
    json::defaulted("content_types"),
    json::required("created_at"),
    json::required("last_seen"),
};

constexpr json::FieldSpec kDeviceSourceFields[] = {
    json::required("id"),
    json::required("identity_id"),
    json::required("device_name"),
    json::required("label"),
    json::defaulted("partitions"),
    json::required("created_at"),
    json::optional_field("last_seen"),
};

constexpr json::FieldSpec kPartitionFields[] = {
    json::required("name"),
    json::defaulted("mount_point"),
    json::defaulted("volume_uuid"),
};

template <class T>
Result<T> finish(Result<void> done, T&& out) {
  if (!done) return std::unexpected(std::move(done.error()));
  return std::move(out);
}

constexpr auto kNoDefault = [](std::size_t) {};

// Partition and McpPartitionInput have the same members.
template <class P>
Result<P> read_partition_like(const json::Reader& r, const json::Node& n, std::string_view expecting) {
  P out;
  auto done = r.read_record(
      n, expecting, kPartitionFields,
      [&](std::size_t i, const json::Node& v) -> Result<void> {
        switch (i) {
          case 0:
            return detail::assign(out.name, r.read_string(v));
          case 1:
            return detail::assign(out.mount_point, r.read_optional_string(v));
          default:
            return detail::assign(out.volume_uuid, r.read_optional_string(v));
        }
      },
      kNoDefault);
  return finish(std::move(done), std::move(out));
}

}  // namespace

// --- Identity ---
Result<Identity> read_identity(const json::Reader& r, const json::Node& n) {
  Identity out;
  auto done = r.read_record(
      n, "struct Identity", kIdentityFields,
      [&](std::size_t i, const json::Node& v) -> Result<void> {
        switch (i) {
          case 0:
            return detail::assign(out.id, r.read_string(v));
          case 1:
            return detail::assign(out.display_name, r.read_string(v));
          case 2:
            return detail::assign(out.created_at, r.read_string(v));
          case 3:
            return detail::assign(out.is_default, r.read_bool(v));
          default:
            return detail::assign(out.demo_dataset_root, r.read_optional_string(v));
        }
      },
      kNoDefault);
  return finish(std::move(done), std::move(out));
}
template <class J>
J to_json_as(const Identity& x) {
  J out = J::object();
  out["id"] = x.id;
  out["display_name"] = x.display_name;
  out["created_at"] = x.created_at;
  out["is_default"] = x.is_default;
  out["demo_dataset_root"] = detail::optional_text<J>(x.demo_dataset_root);
  return out;
}
LV_CONFIG_JSON_FORMS(identity, Identity)

// --- CloudSource ---
Result<CloudSource> read_cloud_source(const json::Reader& r, const json::Node& n) {
  CloudSource out;
  auto done = r.read_record(
      n, "struct CloudSource", kCloudSourceFields,
      [&](std::size_t i, const json::Node& v) -> Result<void> {
        switch (i) {
          case 0:
            return detail::assign(out.id, r.read_string(v));
          case 1:
            return detail::assign(out.identity_id, r.read_string(v));
          case 2:
            return detail::assign(out.provider, r.read_string(v));
          case 3:
            return detail::assign(out.label, r.read_string(v));
          case 4:
            return detail::assign(out.auth_token, r.read_optional_string(v));
          case 5:
            return detail::assign(out.known_tokens, r.read_string_list(v));
          case 6:
            return detail::assign(out.content_types, r.read_string_list(v));
          case 7:
            return detail::assign(out.created_at, r.read_string(v));
          default:
            return detail::assign(out.last_seen, r.read_string(v));
        }
      },
      kNoDefault);
  return finish(std::move(done), std::move(out));
}
template <class J>
J to_json_as(const CloudSource& x) {
  J out = J::object();
  out["id"] = x.id;
  out["identity_id"] = x.identity_id;
  out["provider"] = x.provider;
  out["label"] = x.label;
  out["auth_token"] = detail::optional_text<J>(x.auth_token);
  out["known_tokens"] = x.known_tokens;
  out["content_types"] = x.content_types;
  out["created_at"] = x.created_at;
  out["last_seen"] = x.last_seen;
  return out;
}
LV_CONFIG_JSON_FORMS(cloud_source, CloudSource)

// --- DeviceSource ---
Result<DeviceSource> read_device_source(const json::Reader& r, const json::Node& n) {
  DeviceSource out;
  auto done = r.read_record(
      n, "struct DeviceSource", kDeviceSourceFields,
      [&](std::size_t i, const json::Node& v) -> Result<void> {
        switch (i) {
          case 0:
            return detail::assign(out.id, r.read_string(v));
          case 1:
            return detail::assign(out.identity_id, r.read_string(v));
          case 2:
            return detail::assign(out.device_name, r.read_string(v));
          case 3:
            return detail::assign(out.label, r.read_string(v));
          case 4:
            return detail::assign(out.partitions, r.read_list<Partition>(v, [&](const json::Node& e) {
              return read_partition(r, e);
            }));
          case 5:
            return detail::assign(out.created_at, r.read_string(v));
          default:
            return detail::assign(out.last_seen, r.read_optional_string(v));
        }
      },
      kNoDefault);
  return finish(std::move(done), std::move(out));
}
template <class J>
J to_json_as(const DeviceSource& x) {
  J out = J::object();
  out["id"] = x.id;
  out["identity_id"] = x.identity_id;
  out["device_name"] = x.device_name;
  out["label"] = x.label;
  J partitions = J::array();
  for (const auto& p : x.partitions) partitions.push_back(to_json_as<J>(p));
  out["partitions"] = std::move(partitions);
  out["created_at"] = x.created_at;
  out["last_seen"] = detail::optional_text<J>(x.last_seen);
  return out;
}
LV_CONFIG_JSON_FORMS(device_source, DeviceSource)

// --- Partition ---
Result<Partition> read_partition(const json::Reader& r, const json::Node& n) {
  return read_partition_like<Partition>(r, n, "struct Partition");
}
template <class J>
J to_json_as(const Partition& x) {
  J out = J::object();
  out["name"] = x.name;
  out["mount_point"] = detail::optional_text<J>(x.mount_point);
  out["volume_uuid"] = detail::optional_text<J>(x.volume_uuid);
  return out;
}
LV_CONFIG_JSON_FORMS(partition, Partition)

// --- McpPartitionInput ---
Result<McpPartitionInput> read_mcp_partition_input(const json::Reader& r, const json::Node& n) {
  return read_partition_like<McpPartitionInput>(r, n, "struct McpPartitionInput");
}
Result<std::vector<McpPartitionInput>> mcp_partitions_from_json_value(const nlohmann::json& value) {
  return detail::read_value(value, [](const json::Reader& r, const json::Node& n) {
    return r.read_list<McpPartitionInput>(
        n, [&](const json::Node& e) { return read_mcp_partition_input(r, e); });
  });
}

template nlohmann::json to_json_as<nlohmann::json>(const Identity&);
template nlohmann::ordered_json to_json_as<nlohmann::ordered_json>(const Identity&);
template nlohmann::json to_json_as<nlohmann::json>(const CloudSource&);
template nlohmann::ordered_json to_json_as<nlohmann::ordered_json>(const CloudSource&);
template nlohmann::json to_json_as<nlohmann::json>(const DeviceSource&);
template nlohmann::ordered_json to_json_as<nlohmann::ordered_json>(const DeviceSource&);
template nlohmann::json to_json_as<nlohmann::json>(const Partition&);
template nlohmann::ordered_json to_json_as<nlohmann::ordered_json>(const Partition&);

}  // namespace lumvale::config
