// Areas of the person's life (`life_domains` of AppConfig): read from an object or an
// array of their values, written with all four members in record order.
//
// `write_*_json` gives the value in record order (an ordered_json: the text form, which
// the AppConfig writer lays out); `*_to_json_value` the same with sorted keys.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json/reader.h"

namespace lumvale::config {

struct LifeDomain {
  std::string name;
  std::string description;
  std::string check_in;  // free text; the defaults use weekly, monthly, as_needed, default
  std::string icon;      // one emoji, possibly a joined sequence
  bool operator==(const LifeDomain&) const = default;
};

// The nine domains a configuration starts with, in their order.
std::vector<LifeDomain> default_life_domains();

Result<LifeDomain> read_life_domain(const json::Reader& r, const json::Node& n);
nlohmann::ordered_json write_life_domain_json(const LifeDomain& d);
nlohmann::json life_domain_to_json_value(const LifeDomain& d);
Result<LifeDomain> life_domain_from_json_text(std::string_view text);
Result<LifeDomain> life_domain_from_json_value(const nlohmann::json& value);

// The JSON value of a record, `J` being nlohmann::json (keys sorted) or
// nlohmann::ordered_json (record order). Instantiated for both.
template <class J>
J to_json_as(const LifeDomain& d);

}  // namespace lumvale::config
