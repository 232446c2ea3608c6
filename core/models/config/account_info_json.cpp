#include "core/models/config/account_info.h"

#include <nlohmann/json.hpp>

#include "core/models/config/read_util.h"

namespace lumvale::config {

namespace {

// Only `folder_name` has a default: an array that ends after `name` takes the empty
// folder name and then fails for the missing token.
constexpr json::FieldSpec kAccountInfoFields[] = {
    json::required("id"),        json::required("name"),         json::defaulted("folder_name"),
    json::required("token"),     json::required("token_source"), json::required("first_seen"),
    json::required("last_seen"),
};

}  // namespace

Result<AccountInfo> read_account_info(const json::Reader& r, const json::Node& n) {
  AccountInfo out;
  std::string* slots[] = {&out.id,           &out.name,       &out.folder_name, &out.token,
                          &out.token_source, &out.first_seen, &out.last_seen};
  auto done = r.read_record(
      n, "struct AccountInfo", kAccountInfoFields,
      [&](std::size_t i, const json::Node& v) { return detail::assign(*slots[i], r.read_string(v)); },
      [](std::size_t) {});
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

template <class J>
J to_json_as(const AccountInfo& x) {
  J out = J::object();
  out["id"] = x.id;
  out["name"] = x.name;
  out["folder_name"] = x.folder_name;
  out["token"] = x.token;
  out["token_source"] = x.token_source;
  out["first_seen"] = x.first_seen;
  out["last_seen"] = x.last_seen;
  return out;
}
LV_CONFIG_JSON_FORMS(account_info, AccountInfo)

template nlohmann::json to_json_as<nlohmann::json>(const AccountInfo&);
template nlohmann::ordered_json to_json_as<nlohmann::ordered_json>(const AccountInfo&);

}  // namespace lumvale::config
