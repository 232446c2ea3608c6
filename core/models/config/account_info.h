// An account of the earlier, account-based layout (`known_accounts` of AppConfig):
// kept so that an older configuration survives, read and written back unchanged.
// All seven members are text; `token` is a credential (see credentials.h).
//
// `write_*_json` gives the value in record order (an ordered_json: the text form, which
// the AppConfig writer lays out); `*_to_json_value` the same with sorted keys.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json/reader.h"

namespace lumvale::config {

struct AccountInfo {
  std::string id;
  std::string name;
  std::string folder_name;
  std::string token;  // secret
  std::string token_source;
  std::string first_seen;
  std::string last_seen;
  bool operator==(const AccountInfo&) const = default;
};

Result<AccountInfo> read_account_info(const json::Reader& r, const json::Node& n);
nlohmann::ordered_json write_account_info_json(const AccountInfo& x);
nlohmann::json account_info_to_json_value(const AccountInfo& x);
Result<AccountInfo> account_info_from_json_text(std::string_view text);
Result<AccountInfo> account_info_from_json_value(const nlohmann::json& value);

template <class J>
J to_json_as(const AccountInfo& x);

}  // namespace lumvale::config
