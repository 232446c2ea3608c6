#include "core/models/config/life_domain.h"

#include <nlohmann/json.hpp>

#include "core/models/config/read_util.h"

namespace lumvale::config {

namespace {

constexpr json::FieldSpec kLifeDomainFields[] = {
    json::required("name"),
    json::required("description"),
    json::required("check_in"),
    json::defaulted("icon"),
};

}  // namespace

// --- LifeDomain ---
Result<LifeDomain> read_life_domain(const json::Reader& r, const json::Node& n) {
  LifeDomain out;
  std::string* slots[] = {&out.name, &out.description, &out.check_in, &out.icon};
  auto done = r.read_record(
      n, "struct LifeDomain", kLifeDomainFields,
      [&](std::size_t i, const json::Node& v) { return detail::assign(*slots[i], r.read_string(v)); },
      [](std::size_t) {});
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}
template <class J>
J to_json_as(const LifeDomain& d) {
  J out = J::object();
  out["name"] = d.name;
  out["description"] = d.description;
  out["check_in"] = d.check_in;
  out["icon"] = d.icon;
  return out;
}
LV_CONFIG_JSON_FORMS(life_domain, LifeDomain)

template nlohmann::json to_json_as<nlohmann::json>(const LifeDomain&);
template nlohmann::ordered_json to_json_as<nlohmann::ordered_json>(const LifeDomain&);

}  // namespace lumvale::config
